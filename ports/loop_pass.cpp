// What the main loop does once its wait has ended, whatever ended it.
#include "ports.h"

#include "../platform/clock.h"
#include "../platform/event.h"
#include "../runtime/loader_link.h"
#include "../runtime/run_log.h"
#include "../usb/notify_window.h"

int ports_after_wait(platform_window* window, int result, int raw)
{
    if (purge_pending) {
        purge_offline_ports(perf_counter());
        loader_upload_log();
    }
    if (result == WAIT_RESULT_TIMEOUT) return 0;
    int pause = 0;
    if (result == WAIT_RESULT_MESSAGE) {
        notify_window_drain(window);
    } else {
        log_echo("error, event index %d returned, valid range 0 to %d\n", raw, 0);
        // A wait that keeps failing must not turn the loop into a spin.
        pause = PURGE_POLL_MS;
    }
    loader_upload_log();
    return pause;
}
