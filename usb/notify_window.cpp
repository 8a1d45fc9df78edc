// The device-change window: it only raises usb_rescan_needed; the scan finds what changed.
#include "notify_window.h"

#include "runtime/run_log.h"

// Creates the window that hears of device changes and drains its message queue. Changes delivered
// to notify_window_proc set usb_rescan_needed, while posted ones taken out by notify_window_drain
// are counted and passed to the callback without touching the flag. Nothing here clears the flag,
// so several changes before a scan lead to one scan.
int usb_rescan_needed = 1;

const char* dbt_event_name(uintptr_t code)
{
    switch (code) {
    case DBT_DEVICEARRIVAL_CODE: return "DBT_DEVICEARRIVAL";
    case DBT_DEVNODES_CHANGED_CODE: return "DBT_DEVNODES_CHANGED";
    case DBT_DEVICEREMOVECOMPLETE_CODE: return "DBT_DEVICEREMOVECOMPLETE";
    default: return "(unknown)";
    }
}

intptr_t notify_window_proc(platform_window* window, unsigned message, uintptr_t wparam, intptr_t lparam,
                            const device_broadcast* /*broadcast*/)
{
    switch (message) {
    case 0x0001:  // WM_CREATE
    case 0x0002:  // WM_DESTROY
    case 0x0005:  // WM_SIZE
    case 0x0007:  // WM_SETFOCUS
    case 0x0010:  // WM_CLOSE
        // WM_CLOSE ends here and does not reach the default procedure, whose usual answer is to
        // destroy the window.
        return 1;
    case WM_DEVICECHANGE_MESSAGE:
        log_echo("WM_DEVICECHANGE %s\n", dbt_event_name(wparam));
        // Whatever device type the broadcast names.
        if (wparam == DBT_DEVNODES_CHANGED_CODE || wparam == DBT_DEVICEARRIVAL_CODE ||
            wparam == DBT_DEVICEREMOVECOMPLETE_CODE)
            usb_rescan_needed = 1;
        return 1;
    default:
        log_echo("callback %04X\n", message);
        return window_default_proc(window, message, wparam, lparam);
    }
}

platform_window* notify_window_create(platform_module* instance)
{
    static const char class_name[] = "Quibex Port Monitor";
    window_class wc{};
    wc.name = class_name;
    wc.style = 0x0200;  // CS_NOCLOSE
    wc.procedure = notify_window_proc;
    wc.instance = module_self();
    wc.arrow_cursor = 1;
    wc.background = 6;  // COLOR_WINDOW + 1
    if (!window_register_class(&wc)) log_fatal("unable to register notification window\n");
    platform_window* w = window_create(0, class_name, "dummy window", 0, 50, 50, 100, 100, instance);
    log_echo("hWnd = %ld\n", window_number(w));
    if (!w) log_fatal("unable to create notification window\n");
    // Comes last because it needs the window. Windows sends interface arrivals and removals only
    // to windows registered for them. The text is the same GUID as GUID_IFACE_USB_DEVICE.
    if (!window_register_device_notification(w, "{A5DCBF10-6530-11D2-901F-00C04FB951ED}", NOTIFY_WINDOW_HANDLE))
        log_fatal("unable to register device notification, hwnd\n");
    return w;
}

int notify_window_drain(platform_window* window, void (*after_posted_change)(void))
{
    int changes = 0;
    unsigned message = 0;
    uintptr_t wparam = 0;
    // A result of 0 or below ends the loop, so the drain returns once nothing is waiting.
    while (window_peek_message(window, &message, &wparam) > 0) {
        // Posted messages are never dispatched.
        if (message != WM_DEVICECHANGE_MESSAGE) continue;
        log_echo("message WM_DEVICECHANGE %s\n", dbt_event_name(wparam));
        ++changes;
        if (after_posted_change) after_posted_change();
    }
    return changes;
}
