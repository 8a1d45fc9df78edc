// quibex_discovery: start-up, then one loop that sleeps until a command comes or Windows
// reports a device change, polling only while some location waits out its grace. The board
// list is kept from the start, so that START_SYNC answers at once with what is present.
#include "discovery.h"

#include "pluggable/command_input.h"
#include "pluggable/protocol.h"
#include "platform/clock.h"
#include "platform/event.h"
#include "platform/net.h"
#include "platform/window.h"
#include "runtime/loader_link.h"
#include "runtime/run_log.h"
#include "runtime/tool.h"
#include "usb/notify_window.h"
#include "usb/usb_registry.h"

// Every command that waits; 0 once the program is to end.
static int take_commands(void)
{
    static char line[COMMAND_LINE_MAX + 1];
    for (;;) {
        int r = command_input_next(line);
        if (r == COMMAND_NONE) return 1;
        if (r == COMMAND_END) return 0;
        if (r == COMMAND_BAD) answer_write(answer_bad_line());
        else if (!discovery_command(line)) return 0;
    }
}

int discovery_main(platform_module* instance)
{
    tool_begin("discovery");
    seconds_per_tick = 1.0 / (double)perf_frequency();
    usb_require_devices();
    usb_registry_init(1);
    platform_window* window = notify_window_create(instance);
    if (!net_startup()) log_fatal("Error initializing winsock\n");
    if (!command_input_start()) log_fatal("unable to start the command reader\n");
    loader_upload_log();
    platform_event* commands = command_input_event();
    for (;;) {
        if (usb_rescan_needed) {
            update_usb_device(1);
            usb_rescan_needed = 0;
            loader_upload_log();
        }
        int raw = 0;
        int r = wait_any_or_message(&commands, 1, purge_pending ? PURGE_POLL_MS : WAIT_FOREVER,
                                    WAKE_SENT_MESSAGES, &raw);
        if (purge_pending) purge_offline_ports(perf_counter());
        if (r == WAIT_RESULT_MESSAGE) {
            notify_window_drain(window);
        } else if (r == 0) {
            if (!take_commands()) break;
        } else if (r != WAIT_RESULT_TIMEOUT) {
            log_echo("error, event index %d returned, valid range 0 to %d\n", raw, 1);
            // A wait that keeps failing must not turn the loop into a spin.
            platform_sleep_ms(PURGE_POLL_MS);
        }
        loader_upload_log();
    }
    loader_upload_log_and_close();
    return 0;
}
