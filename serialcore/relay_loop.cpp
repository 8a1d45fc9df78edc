// One pass of the relay loop: it waits on device notifications, the port's read and write,
// and the caller's own events, all at once.
#include "serial_port.h"

#include "platform/event.h"
#include "runtime/loader_link.h"
#include "runtime/run_log.h"
#include "usb/notify_window.h"
#include "usb/usb_registry.h"

const char* target_location = "";
device_file* port_handle = nullptr;
int port_is_emulated = 0;
int read_pending = 0;
int write_pending = 0;
int xp_retry_count = 0;
port_line_settings port_lines = {9600, 8, 0, 0};

// The wait's timeout: none, unless a partial report of the target still owes quick rescans.
static int pass_timeout(void)
{
    if (xp_retry_count <= 0) return WAIT_FOREVER;
    // An open port means the target was found, so the rescans still owed are cancelled and the
    // wait has no limit.
    if (port_handle) {
        xp_retry_count = 0;
        return WAIT_FOREVER;
    }
    // One owed rescan is spent per pass: the flag makes the next pass scan again once this wait
    // ends, at the latest after XP_RETRY_MS. A count of 8 thus covers about two seconds.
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

int relay_loop_pass(platform_window* window, platform_event* const* extra, int extra_count)
{
    // The scan comes before port_wait_list, so the transfers are issued on the port the scan
    // leaves open. port_io_resume then restarts a direction that had stopped after repeated
    // failures.
    if (usb_rescan_needed) {
        update_usb_device(0);
        usb_rescan_needed = 0;
        port_io_resume();
        loader_upload_log();
    }
    platform_event* list[2 + 3];
    int count = port_wait_list(list);
    if (extra_count > 3) extra_count = 3;
    // The caller's events follow the port's, so a port index can go to port_io_completed
    // unchanged.
    for (int i = 0; i < extra_count; ++i) list[count + i] = extra[i];
    int timeout = pass_timeout();
    int raw = 0;
    int r = wait_any_or_message(list, count + extra_count, timeout, WAKE_SENT_MESSAGES, &raw);
    // With two port entries, r = 3 is the caller's event 1; with none, r = 0 is its event 0.
    if (r >= count && r < count + extra_count) return r - count;
    after_wait(window, list, count, r, raw);
    return -1;
}
