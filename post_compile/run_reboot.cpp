// Running quibex_reboot as a child and relaying its standard error, carriage returns removed.
#include "options.h"
#include "post_compile.h"

#include "../platform/process.h"
#include "../runtime/loader_link.h"
#include "../runtime/run_log.h"
#include "../runtime/support_notice.h"

#include <cstdio>

[[noreturn]] static void reboot_start_failed(const char* text)
{
    std::fputs(text, stderr);
    log_printf("%s", text);
    log_fatal("quit");
}

void post_compile_run_reboot(void)
{
    if (!pc_options.tools || !*pc_options.tools) {
        std::fputs("Tools directory is unknown!\n\n" QUIBEX_SUPPORT_NOTICE, stderr);
        log_printf("Tools directory is unknown!\n\n");
        post_compile_usage();
    }
    // Checked before the Loader was asked anything; never run a cut command line.
    if (!reboot_command_line_build())
        reboot_start_failed("The quibex_reboot command line would be longer than 8191 bytes; refused.\n");
    log_printf("Running quibex_reboot: %s", launch_buffer);
    // The link was closed after the hand-over: this reconnects and stays open while the child runs.
    loader_upload_log();

    pipe_end* from_child = nullptr;
    pipe_end* child_end = nullptr;
    if (!pipe_create_inheritable(&from_child, &child_end))
        reboot_start_failed("Could not run quibex_reboot.exe (CreatePipe error)\n");
    if (!pipe_end_make_private(from_child))
        reboot_start_failed("Could not run quibex_reboot.exe (SetHandleInformation)\n");
    child_process* child = process_start_with_stderr(launch_buffer, child_end);
    if (!child) reboot_start_failed("Could not run quibex_reboot.exe (CreateProcess error)\n");
    // Only the child's copy keeps the pipe open now, so its end is the pipe's end.
    pipe_end_close(child_end);

    static char relay[RELAY_BUFFER_SIZE];
    for (;;) {
        int r = process_wait_pipe_or_end(from_child, child);
        if (r == WAIT_CHILD_PIPE) {
            int n = pipe_end_read(from_child, relay, sizeof relay);
            if (n <= 0) break;
            int kept = 0;
            for (int i = 0; i < n; ++i)
                if (relay[i] != '\r') relay[kept++] = relay[i];
            if (kept) {
                std::fwrite(relay, 1, (size_t)kept, stderr);
                std::fflush(stderr);
            }
        } else if (r == WAIT_CHILD_ENDED || r == WAIT_CHILD_FAILED) {
            // A failed wait would fail again at once: leave rather than spin.
            break;
        }
    }
    process_close(child);
    pipe_end_close(from_child);
}
