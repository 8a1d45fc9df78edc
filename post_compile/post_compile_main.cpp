// The hand-over: tell the Loader which directory and file to program, set its automatic mode,
// and run quibex_reboot when asked.
#include "options.h"
#include "post_compile.h"

#include "../platform/host_system.h"
#include "../runtime/loader_link.h"
#include "../runtime/loader_status.h"
#include "../runtime/run_log.h"
#include "../runtime/support_notice.h"
#include "../runtime/tool.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

enum { MIN_MAJOR = 1, MIN_MINOR = 42, AUTO_ON_WAIT_MS = 8500, WORK_BUFFER_EXTRA = 256 };

static const char busy_text[] = "Quibex Loader is currently busy with another operation (p).  ";
static const char auto_mode_text[] = "Unable to configure Quibex Loader to Auto mode!\t ";

[[noreturn]] static void loader_busy(void)
{
    std::fputs(busy_text, stderr);
    std::fputs("Please try again in a few seconds, or restart Quibex Loader.\n", stderr);
    log_printf("%s", busy_text);
    log_fatal("quit");
}

[[noreturn]] static void auto_mode_failed(void)
{
    std::fputs(auto_mode_text, stderr);
    log_printf("%s", auto_mode_text);
    std::fputs(QUIBEX_SUPPORT_NOTICE, stderr);
    log_fatal("quit");
}

// A failure reported in the same words on standard error and in the log.
[[noreturn]] static void refused(const char* format, const char* value)
{
    std::fprintf(stderr, format, value);
    log_printf(format, value);
    log_fatal("quit");
}

static void check_version(void)
{
    if (loader_version_at_least(MIN_MAJOR, MIN_MINOR)) return;
    const char* version = loader_version_text();
    std::fprintf(stderr, "Found Quibex Loader version %s, but the minimum ", version);
    std::fprintf(stderr, "required is %d.%02d.\n", MIN_MAJOR, MIN_MINOR);
    std::fputs("Please use File > Quit in Quibex Loader.  The new version\n", stderr);
    std::fputs("will open automatically on your next Verify or Upload.\n", stderr);
    log_printf("Found version %s, but the minimum ", version);
    log_printf("required is %d.%02d.\n", MIN_MAJOR, MIN_MINOR);
    log_fatal("quit");
}

// Tells the Loader the directory and file unless it already has them.
static void hand_over_file(char* work_buffer, size_t size)
{
    const char* path = pc_options.path;
    const char* file = pc_options.file;
    std::snprintf(work_buffer, size, "%s.hex", file);
    if (same_directory(path, loader_dir()) && std::strcmp(work_buffer, loader_file()) == 0) return;

    // The directory always gets one separator, even when it already ends with one.
    std::snprintf(work_buffer, size, "dir:%s%c\n", path, host_dir_separator());
    loader_send(work_buffer);
    if (!loader_read_ok()) refused("Quibex Loader could not find the directory %s\n", path);
    std::snprintf(work_buffer, size, "file:%s.hex\n", file);
    loader_send(work_buffer);
    if (!loader_read_ok()) refused("Quibex Loader could not find the file %s\n", file);
    if (!loader_wait_idle()) loader_busy();
    if (!loader_readable()) {
        static const char text[] = "Quibex Loader is unable to read your compiled sketch (p) ";
        std::fputs(text, stderr);
        std::fputs(QUIBEX_SUPPORT_NOTICE, stderr);
        log_printf("%s", text);
        log_fatal("quit");
    }
}

// Holds in turn the file name, the "dir:" and the "file:" commands; kept for the whole run.
static char* work_buffer;

int post_compile_main(int argc, char** argv)
{
    tool_begin("post_compile");
    post_compile_read_args(argc, argv);
    if (!pc_options.file || !pc_options.path) post_compile_usage();
    post_compile_check_options();

    size_t size = std::strlen(pc_options.path) + std::strlen(pc_options.file) + WORK_BUFFER_EXTRA;
    work_buffer = (char*)std::malloc(size);
    if (!work_buffer) {
        std::fprintf(stderr, "Unable to allocate buffer memory, %d bytes\n", (int)size);
        log_printf("Unable to allocate buffer memory, %d bytes\n", (int)size);
        std::fputs(QUIBEX_SUPPORT_NOTICE, stderr);
        log_fatal("quit");
    }

    if (!loader_open()) post_compile_start_loader();
    check_version();

    loader_send_comment("quibex_post_compile");
    if (!loader_read_ok()) {
        static const char text[] = "Quibex Loader error responding to comment (p)\n";
        std::fputs(text, stderr);
        log_printf("%s", text);
        log_fatal("quit");
    }
    if (!loader_wait_idle()) loader_busy();

    // No programming of the board already online while the file changes.
    if (loader_online() && loader_auto()) {
        loader_send("auto:off\n");
        if (!loader_read_ok()) auto_mode_failed();
    }
    hand_over_file(work_buffer, size);
    if (!loader_online() && !loader_auto()) {
        loader_send("auto:on\n");
        loader_set_ok_timeout(AUTO_ON_WAIT_MS);
        if (!loader_read_ok()) auto_mode_failed();
    }
    loader_close();

    if (!pc_options.reboot) {
        loader_upload_log_and_close();
        return 0;
    }
    post_compile_run_reboot();
    return 0;
}
