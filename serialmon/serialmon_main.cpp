// quibex_serialmon: start-up, then one loop that waits on device notifications, the port's
// read and write, and stdin data, all at once, and never ends by itself.
#include "serialmon.h"

#include "console_relay.h"
#include "rings.h"

#include "platform/cmdline.h"
#include "platform/console.h"
#include "platform/event.h"
#include "platform/thread.h"
#include "runtime/loader_link.h"
#include "runtime/run_log.h"
#include "runtime/tool.h"
#include "usb/notify_window.h"
#include "usb/usb_registry.h"

#include <cstdio>
#include <cstring>

const char* target_location = "";
device_file* port_handle = nullptr;
int port_is_emulated = 0;
int read_pending = 0;
int write_pending = 0;
int xp_retry_count = 0;

static void read_command_line(void)
{
    static char buffer[CMDLINE_SIZE];
    static char* words[CMDLINE_WORDS];
    const char* raw = command_line_text();
    std::snprintf(buffer, sizeof buffer, "%s", raw ? raw : "");
    int count = split_command_line(buffer, words, CMDLINE_WORDS);
    if (count < 2) serialmon_usage();
    if (std::strcmp(words[1], "-v") == 0) {
        log_verbose = 1;
        log_echo("quibex_serialmon, cmdline='%s'\n", raw);
        if (count == 2) serialmon_usage();
        target_location = words[2];
    } else {
        target_location = words[1];
    }
}

static void start_console_threads(void)
{
    log_fatal_exits_at_once();
    platform_thread* reader = thread_start(stdin_reader_thread, nullptr);
    platform_thread* writer = reader ? thread_start(stdout_writer_thread, nullptr) : nullptr;
    if (!writer) log_fatal("unable to start the console threads\n");
    thread_detach(reader);
    thread_detach(writer);
}

// The wait's timeout: none, unless a partial report of the target still owes quick rescans.
static int pass_timeout(void)
{
    if (xp_retry_count <= 0) return WAIT_FOREVER;
    if (port_handle) {
        xp_retry_count = 0;
        return WAIT_FOREVER;
    }
    --xp_retry_count;
    usb_rescan_needed = 1;
    return XP_RETRY_MS;
}

static void after_wait(platform_window* window, platform_event* const* list, int count, int r, int raw)
{
    if (r == WAIT_RESULT_TIMEOUT) {
        if (xp_retry_count > 0) log_echo("retry device discovery (Windows XP workaround)\n");
        else log_echo("timeout\n");
    } else if (r == WAIT_RESULT_ABANDONED) {
        log_echo("wait abandoned, %d\n", raw - 128);
        loader_upload_log();
    } else if (r == WAIT_RESULT_MESSAGE) {
        notify_window_drain(window, loader_upload_log);
    } else if (r < 0 || r >= count) {
        log_echo("error, wait return %d, valid range 0 to %d\n", raw, count);
        loader_upload_log();
    } else {
        port_io_completed(list, r);
    }
}

void serialmon_main(platform_module* instance)
{
    tool_begin("serialmon");
    read_command_line();
    log_echo("listening for location: %s\n", target_location);
    usb_registry_init(0);
    platform_window* window = notify_window_create(instance);
    port_handle = nullptr;
    port_io_init();
    if (!rings_init()) log_fatal("unable to create the ring events\n");
    console_binary_mode();
    // Unbuffered, so that the count each fwrite returns is what reached standard output: a
    // buffer would take small pieces "completely" while the IDE's end is already closed.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    start_console_threads();
    for (;;) {
        if (usb_rescan_needed) {
            update_usb_device(0);
            usb_rescan_needed = 0;
            loader_upload_log();
        }
        platform_event* list[2];
        int count = port_wait_list(list);
        int timeout = pass_timeout();
        int raw = 0;
        int r = wait_any_or_message(list, count, timeout, WAKE_SENT_MESSAGES, &raw);
        after_wait(window, list, count, r, raw);
    }
}
