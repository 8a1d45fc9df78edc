/*
 * Wraps the window and message calls of user32 so that shared code sees plain values. Every class
 * registered here gets the same WNDPROC, which finds the class's own procedure by atom in a small
 * static table and passes the message on, with a device-change record decoded first. A class must
 * be registered before a window of it is created, and device notifications are then requested for
 * that window. Messages sent from other threads reach the procedure while the window's thread
 * peeks its queue.
 */
#include "../window.h"

#include <windows.h>
#include <dbt.h>

#include <cstdio>
#include <cstring>

// Each registered class's shared-code procedure, found again by the class atom in the one
// WNDPROC that the backend gives every class.
namespace {
struct class_entry {
    ATOM atom;
    window_procedure procedure;
};
}  // namespace
static class_entry classes[16];
static int class_count;

static window_procedure procedure_of(HWND hwnd)
{
    // RegisterClassA returned this same atom, so it identifies the class without comparing names.
    ATOM atom = (ATOM)GetClassWord(hwnd, GCW_ATOM);
    for (int i = 0; i < class_count; ++i)
        if (classes[i].atom == atom) return classes[i].procedure;
    // No entry matches; backend_window_proc then leaves the message to the system's default
    // handling.
    return nullptr;
}

static void guid_text(const GUID& g, char* out, size_t size)
{
    // Data1 to Data3 print as numbers and Data4 byte by byte, with the dash after its second byte.
    // The text takes 38 characters and a terminator.
    std::snprintf(out, size, "{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  (unsigned long)g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2],
                  g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
}

// Reads "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", either case. 1 when well formed.
static int parse_guid(const char* text, GUID* g)
{
    // Each # stands for one hex digit, 32 in all; with four dashes and two braces the text must be
    // exactly 38 characters long.
    static const char shape[] = "{########-####-####-####-############}";
    if (!text || std::strlen(text) != sizeof shape - 1) return 0;
    unsigned char digits[32];
    int n = 0;
    for (int i = 0; shape[i]; ++i) {
        char c = text[i];
        if (shape[i] != '#') {
            if (c != shape[i]) return 0;
            continue;
        }
        int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (v < 0) return 0;
        // Only digits are stored, so their index runs on across the dashes: the second group
        // starts at 8, the third at 12 and the fourth at 16.
        digits[n++] = (unsigned char)v;
    }
    // Joins count digits, the highest first: the digits 1 and 15 give 1 * 16 + 15 = 31.
    auto hex = [&](int from, int count) {
        unsigned long v = 0;
        for (int i = 0; i < count; ++i) v = v * 16 + digits[from + i];
        return v;
    };
    // g is first written here, after the whole text has been checked, so a malformed text leaves
    // it unchanged.
    g->Data1 = hex(0, 8);
    g->Data2 = (unsigned short)hex(8, 4);
    g->Data3 = (unsigned short)hex(12, 4);
    // The last two groups are one run of eight bytes: i = 2 reads digits 20 and 21, the first pair
    // after the last dash.
    for (int i = 0; i < 8; ++i) g->Data4[i] = (unsigned char)hex(16 + 2 * i, 2);
    return 1;
}

// The broadcast record of a WM_DEVICECHANGE. Only the event codes from 0x8000 up carry one.
static const device_broadcast* decode_broadcast(WPARAM wparam, LPARAM lparam, device_broadcast* out)
{
    // Lower codes, such as DBT_DEVNODES_CHANGED (7), come without a record, and lparam must not be
    // followed for them.
    if (wparam < 0x8000 || lparam == 0) return nullptr;
    const DEV_BROADCAST_HDR* h = (const DEV_BROADCAST_HDR*)lparam;
    // Clearing leaves guid and name as empty strings for the other device types and for a record
    // too short to hold a name.
    std::memset(out, 0, sizeof *out);
    out->devtype = (int)h->dbch_devicetype;
    // Three 4-byte members and the 16-byte GUID precede the name, which puts it at 28. A dbch_size
    // of 60 thus leaves room for 32 bytes of name.
    const size_t name_at = offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name);
    if (h->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE && h->dbch_size > name_at) {
        const DEV_BROADCAST_DEVICEINTERFACE_A* d = (const DEV_BROADCAST_DEVICEINTERFACE_A*)lparam;
        guid_text(d->dbcc_classguid, out->guid, sizeof out->guid);
        // The name runs to the record's end; never read past dbch_size.
        size_t room = h->dbch_size - name_at;
        size_t n = 0;
        while (n < room && n < sizeof out->name - 1 && d->dbcc_name[n]) ++n;
        // n is at most one less than the field size, which leaves a place for the terminator.
        std::memcpy(out->name, d->dbcc_name, n);
        out->name[n] = 0;
    }
    return out;
}

static LRESULT CALLBACK backend_window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam)
{
    window_procedure p = procedure_of(hwnd);
    if (!p) return DefWindowProcA(hwnd, message, wparam, lparam);
    // Lives on this stack frame, so the procedure must copy whatever it wants to keep after it
    // returns.
    device_broadcast b;
    const device_broadcast* decoded = message == WM_DEVICECHANGE ? decode_broadcast(wparam, lparam, &b) : nullptr;
    return (LRESULT)p((platform_window*)hwnd, message, (uintptr_t)wparam, (intptr_t)lparam, decoded);
}

platform_module* module_self(void) { return (platform_module*)GetModuleHandleA(NULL); }

int window_register_class(const window_class* c)
{
    // Entries are never given back, so at most 16 classes can be registered in the life of the
    // program.
    if (class_count == (int)(sizeof classes / sizeof classes[0])) return 0;
    WNDCLASSA wc;
    std::memset(&wc, 0, sizeof wc);
    wc.style = c->style;
    wc.lpfnWndProc = backend_window_proc;
    wc.hInstance = (HINSTANCE)c->instance;
    wc.hCursor = c->arrow_cursor ? LoadCursorA(NULL, IDC_ARROW) : NULL;
    wc.hbrBackground = (HBRUSH)(INT_PTR)c->background;
    wc.lpszClassName = c->name;
    // Entered before the call: creation messages of a window of this class may follow at once.
    classes[class_count].procedure = c->procedure;
    ATOM atom = RegisterClassA(&wc);
    // class_count has not moved yet, so the slot filled above is free for the next attempt.
    if (!atom) return 0;
    classes[class_count++].atom = atom;
    return 1;
}

platform_window* window_create(unsigned ex_style, const char* class_name, const char* title,
                               unsigned style, int x, int y, int width, int height,
                               platform_module* instance)
{
    return (platform_window*)CreateWindowExA(ex_style, class_name, title, style, x, y, width, height,
                                             NULL, NULL, (HINSTANCE)instance, NULL);
}

// A long has 32 bits on Windows; window handles carry no more significant bits than that, even in
// 64-bit programs.
long window_number(platform_window* window) { return (long)(LONG_PTR)window; }

int window_register_device_notification(platform_window* window, const char* class_guid, unsigned flags)
{
    DEV_BROADCAST_DEVICEINTERFACE_A filter;
    // The name array has one character at offset 28, and alignment pads the record to 32.
    static_assert(sizeof filter == 32, "the filter record is 32 bytes");
    std::memset(&filter, 0, sizeof filter);
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    // Checked whatever the flags, so a well-formed GUID is needed even with
    // NOTIFY_ALL_INTERFACE_CLASSES.
    if (!parse_guid(class_guid, &filter.dbcc_classguid)) return 0;
    return RegisterDeviceNotificationA((HWND)window, &filter, flags) != NULL;
}

int window_peek_message(platform_window* window, unsigned* message, uintptr_t* wparam)
{
    MSG msg;
    // The two zeros set no limits on the message number. When nothing is taken, message and wparam
    // keep their old values.
    if (PeekMessageA(&msg, (HWND)window, 0, 0, PM_REMOVE) <= 0) return 0;
    *message = msg.message;
    *wparam = (uintptr_t)msg.wParam;
    return 1;
}

int window_post_message(platform_window* window, unsigned message, uintptr_t wparam, intptr_t lparam)
{
    return PostMessageA((HWND)window, message, (WPARAM)wparam, (LPARAM)lparam) ? 1 : 0;
}

intptr_t window_send_message(platform_window* window, unsigned message, uintptr_t wparam, intptr_t lparam)
{
    return (intptr_t)SendMessageA((HWND)window, message, (WPARAM)wparam, (LPARAM)lparam);
}

intptr_t window_default_proc(platform_window* window, unsigned message, uintptr_t wparam, intptr_t lparam)
{
    return (intptr_t)DefWindowProcA((HWND)window, message, (WPARAM)wparam, (LPARAM)lparam);
}
