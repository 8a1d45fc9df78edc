// quibex_serialmon: start-up, then one loop that waits on device notifications, the port's
// read and write, and stdin data, all at once, and never ends by itself.
#include "serialmon.h"

#include "console_relay.h"
#include "serialcore/rings.h"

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

void serialmon_main(platform_module* instance)
{
    tool_begin("serialmon");
    read_command_line();
    log_echo("listening for location: %s\n", target_location);
    usb_require_devices();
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
    for (;;) relay_loop_pass(window, nullptr, 0);
}
