// platform/device_file.h - a device opened by its name (a COM port or a HID interface path)
// and its reads and writes, overlapped or not (kernel32).
#pragma once

#include "event.h"

struct device_file;       // opaque; an open file HANDLE
struct device_overlapped; // opaque; an OVERLAPPED record with its event

// Sharing and flags for device_open, as CreateFileA takes them.
enum {
    DEVICE_SHARE_READ = 0x1,             // FILE_SHARE_READ
    DEVICE_SHARE_WRITE = 0x2,            // FILE_SHARE_WRITE
    DEVICE_FLAG_OVERLAPPED = 0x40000000, // FILE_FLAG_OVERLAPPED
    DEVICE_FLAG_NO_BUFFERING = 0x20000000,
};

// CreateFileA (name, GENERIC_READ | GENERIC_WRITE, share, NULL, OPEN_EXISTING, flags, NULL).
// Null when refused; os_last_error then gives the reason.
device_file* device_open(const char* name, unsigned share, unsigned flags);
// Closes the handle, and returns only when none of its I/O is in flight: each transfer still
// pending is cancelled and has ended (its record holds the result, ERROR_OPERATION_ABORTED (995)
// when it was cut short, and its event is set), so that the caller may reuse the records, their
// events and the buffers at once (win32: CancelIoEx, GetOverlappedResult waiting on each record
// in flight, then CloseHandle).
void device_close(device_file* f);

// An OVERLAPPED record, zeroed, whose hEvent is e (the event stays the caller's).
// Null on failure.
device_overlapped* device_overlapped_create(platform_event* e);
// Sets Internal, InternalHigh, Offset and OffsetHigh to 0 (the event is left alone). Refused
// while a transfer started with ov is still pending (HasOverlappedIoCompleted false): 0 with
// os_last_error OS_ERROR_IO_PENDING, and the record is left as it is. 1 when cleared.
int device_overlapped_zero(device_overlapped* ov);
// Frees the record; a transfer still in flight with it is cancelled and waited for first.
void device_overlapped_free(device_overlapped* ov);

// ReadFile (f, buffer, len, &count, ov) / WriteFile (f, data, len, &count, ov); ov may be null
// for a handle opened without DEVICE_FLAG_OVERLAPPED. 1 when the transfer completed at once,
// with *count. 0 otherwise: os_last_error is then OS_ERROR_IO_PENDING (997) when it goes on in
// the background (the event is set when it completes), or the failure's code.
// Reads and writes of a HID interface move one report each.
int device_read(device_file* f, void* buffer, unsigned len, unsigned* count, device_overlapped* ov);
int device_write(device_file* f, const void* data, unsigned len, unsigned* count,
                 device_overlapped* ov);

// GetOverlappedResult (f, ov, &count, FALSE): the result of the last transfer started with ov,
// without waiting. 1 with *count on success; 0 on failure or while still pending
// (os_last_error OS_ERROR_IO_INCOMPLETE). A timed COM read that found nothing is a success
// with 0 bytes, as Windows ends it (Wine ends it as a failure with ERROR_TIMEOUT).
int device_overlapped_result(device_file* f, device_overlapped* ov, unsigned* count);
