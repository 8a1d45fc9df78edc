// usb/notify_window.h - the hidden window that hears of USB arrivals and removals, and the
// message drain of the main loops that own it.
#pragma once

#include "platform/window.h"

#include <cstdint>

enum {
    WM_DEVICECHANGE_MESSAGE = 0x0219,
    DBT_DEVICEARRIVAL_CODE = 0x8000,
    DBT_DEVICEREMOVECOMPLETE_CODE = 0x8004,
    DBT_DEVNODES_CHANGED_CODE = 0x0007,
};

// Raised by the window on a device change, cleared by the main loop after its scan. Starts at
// 1 so that the first pass of the loop scans. Main thread only.
extern int usb_rescan_needed;

// Registers the class, creates the window and its notification for USB device interfaces.
// Every failure ends the process through log_fatal.
platform_window* notify_window_create(platform_module* instance);

intptr_t notify_window_proc(platform_window* window, unsigned message, uintptr_t wparam, intptr_t lparam,
                            const device_broadcast* broadcast);

const char* dbt_event_name(uintptr_t code);

// Takes every waiting message: sent ones reach notify_window_proc inside, posted ones are
// dropped, a posted WM_DEVICECHANGE after its log line and a call of after_posted_change (when
// given). Returns the number of posted WM_DEVICECHANGE messages.
int notify_window_drain(platform_window* window, void (*after_posted_change)(void) = nullptr);
