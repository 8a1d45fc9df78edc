// quibex_ports: start-up, list mode, and the loop that sleeps until Windows reports a device
// change, polling only while some location waits out its grace.
#include "ports.h"

#include "../platform/clock.h"
#include "../platform/cmdline.h"
#include "../platform/event.h"
#include "../platform/net.h"
#include "../platform/window.h"
#include "../runtime/loader_link.h"
#include "../runtime/run_log.h"
#include "../runtime/tool.h"
#include "../usb/usb_registry.h"
#include "../usb/notify_window.h"

static int list_mode(void)
{
    // No runtime start, no binding: locations take their fallback form, nothing is uploaded.
    usb_require_devices();
    update_usb_device(1);
    ports_print_list();
    return 0;
}

int ports_main(platform_module* instance)
{
    if (ports_read_options(command_line_text())) return list_mode();
    tool_begin("ports");
    seconds_per_tick = 1.0 / (double)perf_frequency();
    usb_require_devices();
    usb_registry_init(1);
    platform_window* window = notify_window_create(instance);
    if (!net_startup()) log_fatal("Error initializing winsock\n");
    loader_upload_log();
    for (;;) {
        if (usb_rescan_needed) {
            update_usb_device(1);
            usb_rescan_needed = 0;
            loader_upload_log();
        }
        int raw = 0;
        int r = wait_any_or_message(nullptr, 0, purge_pending ? PURGE_POLL_MS : WAIT_FOREVER,
                                    WAKE_SENT_MESSAGES, &raw);
        int pause = ports_after_wait(window, r, raw);
        if (pause) platform_sleep_ms(pause);
    }
}
