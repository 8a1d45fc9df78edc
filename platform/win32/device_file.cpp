// Device files: CreateFileA handles of COM ports and HID interfaces, and their overlapped
// reads and writes. A device_file is the HANDLE itself; the win32 events are their HANDLEs.
#include "../device_file.h"

#include <windows.h>
#include <cstring>

static HANDLE handle_of(device_file* f) { return (HANDLE)f; }

device_file* device_open(const char* name, unsigned share, unsigned flags)
{
    HANDLE h = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, share, NULL, OPEN_EXISTING, flags, NULL);
    return h == INVALID_HANDLE_VALUE ? nullptr : (device_file*)h;
}

void device_close(device_file* f)
{
    if (f) CloseHandle(handle_of(f));
}

struct device_overlapped {
    OVERLAPPED ov;
};

device_overlapped* device_overlapped_create(platform_event* e)
{
    device_overlapped* o = new device_overlapped;
    std::memset(&o->ov, 0, sizeof o->ov);
    o->ov.hEvent = (HANDLE)e;
    return o;
}

int device_overlapped_zero(device_overlapped* o)
{
    if (!HasOverlappedIoCompleted(&o->ov)) {
        SetLastError(ERROR_IO_PENDING);
        return 0;
    }
    o->ov.Internal = 0;
    o->ov.InternalHigh = 0;
    o->ov.Offset = 0;
    o->ov.OffsetHigh = 0;
    return 1;
}

void device_overlapped_free(device_overlapped* o) { delete o; }

int device_read(device_file* f, void* buffer, unsigned len, unsigned* count, device_overlapped* o)
{
    DWORD n = 0;
    BOOL ok = ReadFile(handle_of(f), buffer, len, &n, o ? &o->ov : NULL);
    if (ok && count) *count = n;
    return ok ? 1 : 0;
}

int device_write(device_file* f, const void* data, unsigned len, unsigned* count, device_overlapped* o)
{
    DWORD n = 0;
    BOOL ok = WriteFile(handle_of(f), data, len, &n, o ? &o->ov : NULL);
    if (ok && count) *count = n;
    return ok ? 1 : 0;
}

int device_overlapped_result(device_file* f, device_overlapped* o, unsigned* count)
{
    DWORD n = 0;
    BOOL ok = GetOverlappedResult(handle_of(f), &o->ov, &n, FALSE);
    if (count) *count = n;
    return ok ? 1 : 0;
}
