// platform/window.h - the hidden notification window and the message drain (user32).
// The window procedure belongs to the shared code and sees plain values; the backend decodes
// the system's message structures for it.
#pragma once

#include <cstdint>

struct platform_module;  // opaque; a module instance handle (HINSTANCE)
struct platform_window;  // opaque; a window handle (HWND)

// What a WM_DEVICECHANGE message's lParam points to (a DEV_BROADCAST_HDR and, for a device
// interface, the rest of DEV_BROADCAST_DEVICEINTERFACE_A).
struct device_broadcast {
    int devtype;    // dbch_devicetype; 5 (DBT_DEVTYP_DEVICEINTERFACE) for a device interface
    char guid[40];  // dbcc_classguid as "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"; empty for other types
    char name[260]; // dbcc_name, cut at the field size; empty for other types
};

// A window procedure. broadcast is the decoded lParam of a WM_DEVICECHANGE that carries a
// broadcast record, else null; lparam itself is kept for window_default_proc.
typedef intptr_t (*window_procedure)(platform_window* window, unsigned message, uintptr_t wparam,
                                     intptr_t lparam, const device_broadcast* broadcast);

// GetModuleHandleA(NULL): the program's own module.
platform_module* module_self(void);

// The fields of a WNDCLASSA that a caller chooses; no class or window extra bytes, no icon,
// no menu.
struct window_class {
    const char* name;            // lpszClassName
    unsigned style;              // style, e.g. CS_NOCLOSE 0x0200
    window_procedure procedure;  // reached through the backend's own WNDPROC
    platform_module* instance;   // hInstance
    int arrow_cursor;            // 1: hCursor = LoadCursorA(NULL, IDC_ARROW); 0: no cursor
    int background;              // hbrBackground as a system colour index + 1 (COLOR_WINDOW + 1 = 6); 0: none
};
// RegisterClassA. 1 on success.
int window_register_class(const window_class* c);

// CreateWindowExA(ex_style, class_name, title, style, x, y, width, height, NULL, NULL,
// instance, NULL); null on failure. The creation messages reach the procedure inside the call.
// The window belongs to the calling thread: its sent messages are delivered in that thread's
// window_peek_message calls.
platform_window* window_create(unsigned ex_style, const char* class_name, const char* title,
                               unsigned style, int x, int y, int width, int height,
                               platform_module* instance);
// The window handle as a signed number, for log lines; 0 for none.
long window_number(platform_window* window);

// Flags of RegisterDeviceNotificationA.
enum {
    NOTIFY_WINDOW_HANDLE = 0x0,          // DEVICE_NOTIFY_WINDOW_HANDLE: interfaces of the filter's class
    NOTIFY_ALL_INTERFACE_CLASSES = 0x4,  // DEVICE_NOTIFY_ALL_INTERFACE_CLASSES
};
// RegisterDeviceNotificationA(window, filter, flags) with a 32-byte DEV_BROADCAST_DEVICEINTERFACE_A
// filter for the interface class class_guid ("{...}"). 1 when a notification handle came back;
// the handle is dropped and the registration lasts for the window's life. 0 also for a
// class_guid that is not a GUID text.
int window_register_device_notification(platform_window* window, const char* class_guid, unsigned flags);

// PeekMessageA(&msg, window, 0, 0, PM_REMOVE). Sent messages waiting for the calling thread's
// windows (device-change notifications among them) are handed to their procedures inside the
// call. 1 when a posted message for window was taken out of the queue: its number and wParam go
// to message and wparam, and it is not dispatched. 0 when none waits.
int window_peek_message(platform_window* window, unsigned* message, uintptr_t* wparam);

// PostMessageA. 1 on success.
int window_post_message(platform_window* window, unsigned message, uintptr_t wparam, intptr_t lparam);
// SendMessageA. From another thread it returns once the window's thread has handed the message
// to the procedure in its drain; from the window's own thread it calls the procedure at once.
intptr_t window_send_message(platform_window* window, unsigned message, uintptr_t wparam, intptr_t lparam);
// DefWindowProcA.
intptr_t window_default_proc(platform_window* window, unsigned message, uintptr_t wparam, intptr_t lparam);
