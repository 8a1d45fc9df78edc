// Device files: CreateFileA handles of COM ports and HID interfaces, and their overlapped
// reads and writes. Each file keeps the records its transfers were started with, so that
// closing it can cancel and wait for whatever is still in flight: CloseHandle alone does not
// wait, and a late completion would write a record, its event and its buffer after the next
// open reused them.
#include "../device_file.h"

#include "device_file_win32.h"

#include <cstring>
#include <new>

struct device_overlapped {
    OVERLAPPED ov;
    device_file* file;       // the file of the last transfer started with it, while open
    device_overlapped* next; // in file->started
    bool pending;            // its last transfer went on in the background (ERROR_IO_PENDING)
};

// A transfer that failed at once may leave Internal at STATUS_PENDING, so the record counts
// as in flight only after a transfer really went pending, and until the system completed it.
static bool in_flight(const device_overlapped* o) { return o->pending && !HasOverlappedIoCompleted(&o->ov); }

static void unlink(device_overlapped* o)
{
    if (!o->file) return;
    for (device_overlapped** p = &o->file->started; *p; p = &(*p)->next) {
        if (*p == o) {
            *p = o->next;
            break;
        }
    }
    o->file = nullptr;
    o->next = nullptr;
}

static void remember(device_file* f, device_overlapped* o)
{
    if (o->file == f) return;
    unlink(o);
    o->file = f;
    o->next = f->started;
    f->started = o;
}

// Waits for the cancelled transfer of o; the record then holds its final result.
static void wait_done(device_overlapped* o)
{
    DWORD n = 0;
    if (in_flight(o)) GetOverlappedResult(handle_of(o->file), &o->ov, &n, TRUE);
}

device_file* device_open(const char* name, unsigned share, unsigned flags)
{
    device_file* f = new (std::nothrow) device_file{INVALID_HANDLE_VALUE, nullptr};
    if (!f) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    f->handle = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, share, NULL, OPEN_EXISTING, flags, NULL);
    if (f->handle == INVALID_HANDLE_VALUE) {
        DWORD why = GetLastError();
        delete f;
        SetLastError(why);
        return nullptr;
    }
    return f;
}

void device_close(device_file* f)
{
    if (!f) return;
    bool any = false;
    for (device_overlapped* o = f->started; o; o = o->next) any = any || in_flight(o);
    if (any) {
        CancelIoEx(f->handle, NULL);
        for (device_overlapped* o = f->started; o; o = o->next) wait_done(o);
    }
    while (f->started) unlink(f->started);
    CloseHandle(f->handle);
    delete f;
}

device_overlapped* device_overlapped_create(platform_event* e)
{
    device_overlapped* o = new (std::nothrow) device_overlapped;
    if (!o) return nullptr;
    std::memset(o, 0, sizeof *o);
    o->ov.hEvent = (HANDLE)e;
    return o;
}

int device_overlapped_zero(device_overlapped* o)
{
    if (in_flight(o)) {
        SetLastError(ERROR_IO_PENDING);
        return 0;
    }
    o->ov.Internal = 0;
    o->ov.InternalHigh = 0;
    o->ov.Offset = 0;
    o->ov.OffsetHigh = 0;
    return 1;
}

void device_overlapped_free(device_overlapped* o)
{
    if (!o) return;
    if (o->file && in_flight(o)) {
        CancelIoEx(handle_of(o->file), &o->ov);
        wait_done(o);
    }
    unlink(o);
    delete o;
}

int device_read(device_file* f, void* buffer, unsigned len, unsigned* count, device_overlapped* o)
{
    DWORD n = 0;
    if (o) remember(f, o);
    BOOL ok = ReadFile(f->handle, buffer, len, &n, o ? &o->ov : NULL);
    if (o) o->pending = !ok && GetLastError() == ERROR_IO_PENDING;
    if (ok && count) *count = n;
    return ok ? 1 : 0;
}

int device_write(device_file* f, const void* data, unsigned len, unsigned* count, device_overlapped* o)
{
    DWORD n = 0;
    if (o) remember(f, o);
    BOOL ok = WriteFile(f->handle, data, len, &n, o ? &o->ov : NULL);
    if (o) o->pending = !ok && GetLastError() == ERROR_IO_PENDING;
    if (ok && count) *count = n;
    return ok ? 1 : 0;
}

int device_overlapped_result(device_file* f, device_overlapped* o, unsigned* count)
{
    DWORD n = 0;
    BOOL ok = GetOverlappedResult(f->handle, &o->ov, &n, FALSE);
    // Wine ends a timed read that found nothing as a failure with ERROR_TIMEOUT; Windows ends
    // it as a success with 0 bytes, which is what the callers expect of an idle port.
    if (!ok && GetLastError() == ERROR_TIMEOUT) {
        ok = TRUE;
        n = 0;
    }
    if (count) *count = n;
    return ok ? 1 : 0;
}
