// quibex_monitor: start-up, then the relay loop of the serial monitor, which also wakes for
// a command and for the end of the link.
#include "monitor.h"

#include "pluggable/command_input.h"
#include "pluggable/protocol.h"
#include "platform/console.h"
#include "platform/net.h"
#include "platform/window.h"
#include "runtime/loader_link.h"
#include "runtime/run_log.h"
#include "runtime/tool.h"
#include "serialcore/rings.h"
#include "serialcore/serial_port.h"
#include "usb/notify_window.h"
#include "usb/usb_registry.h"

#include <cstdio>

// Every command that waits; 0 once the program is to end.
static int take_commands(void)
{
    // One byte more than COMMAND_LINE_MAX leaves room for the terminating zero.
    static char line[COMMAND_LINE_MAX + 1];
    for (;;) {
        int r = command_input_next(line);
        if (r == COMMAND_NONE) return 1;
        // The end of the command input closes the session as QUIT does, but writes no answer.
        if (r == COMMAND_END) {
            monitor_end_session(nullptr);
            return 0;
        }
        if (r == COMMAND_BAD) answer_write(answer_bad_line());
        else if (!monitor_command(line)) return 0;
    }
}

int monitor_main(platform_module* instance)
{
    tool_begin("monitor");
    usb_require_devices();
    usb_registry_init(0);
    platform_window* window = notify_window_create(instance);
    if (!net_startup()) log_fatal("Error initializing winsock\n");
    port_io_init();
    if (!rings_init()) log_fatal("unable to create the ring events\n");
    if (!command_input_start()) log_fatal("unable to start the command reader\n");
    if (!link_init()) log_fatal("unable to create the link's event\n");
    console_binary_mode();
    loader_upload_log();
    // The pointers are fetched once, so command_input_start and link_init must have run before
    // this. The order here fixes the numbers tested below: 0 for commands, 1 for the link.
    platform_event* extra[2] = {command_input_event(), link_event()};
    for (;;) {
        int which = relay_loop_pass(window, extra, 2);
        if (which == 0 && !take_commands()) break;
        // A wake-up left over from a link that CLOSE has since ended does no harm:
        // monitor_end_session returns at once when no link is open, and link_open clears both the
        // flag and the event.
        if (which == 1 && link_broken()) monitor_end_session("The client closed the link");
    }
    loader_upload_log_and_close();
    return 0;
}
