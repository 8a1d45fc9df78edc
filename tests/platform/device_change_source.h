// A device-change notification source that the window tests control: on the simulated PC it
// stands in for the host; on Windows a helper thread sends the system's broadcast record to the
// window, as the system does.
#pragma once

#include "platform/window.h"

// Call before the thread creates its first window.
void device_change_source_install(void);
// Queues one WM_DEVICECHANGE for window; it is delivered inside a later drain. devtype 0 sends
// no broadcast record (as for DBT_DEVNODES_CHANGED).
void device_change_send(platform_window* window, int event, int devtype, const char* guid, const char* name);
// Waits until the notifications sent so far have been taken by the window's thread.
void device_change_finish(void);
