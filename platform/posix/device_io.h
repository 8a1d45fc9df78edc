// Inside the POSIX platform: the overlapped-I/O engine over one device file descriptor, shared
// by the Linux device backends. A backend opens the descriptor its way and keeps a device_io in
// its device_file; the engine carries the reads and writes (overlapped or not), the input
// buffer, the COM timeout model and cancel-on-close. The device_overlapped_* calls of
// device_file.h are the engine's.
// A transfer that cannot complete at once is carried on by the handle's one I/O thread, which
// sleeps on the channel and the transfers' timeouts, reads the channel into the handle's input
// buffer, and sets the caller's event once, when the transfer ends.
#pragma once

#include "../device_file.h"
#include "../serial.h"

#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

#include "device_transfer.h"

struct device_io {
    int fd = -1;
    device_channel channel = DEVICE_CHANNEL_BYTES;
    // Reads of a report node whose device numbers no reports: each report is given behind a
    // report number 0, as the system's HID driver gives it.
    bool zero_report_number = false;
    // The transfers: the timeouts, the transfer in flight each way ([0] the read, [1] the
    // write) and the handle's I/O thread, which carries them on.
    std::mutex lock;
    serial_timeouts timeouts{};
    device_overlapped* in_flight[2] = {nullptr, nullptr};
    std::thread thread;
    int poll_fd = -1;          // epoll set of the channel, the wake-up and the two timers
    int wake = -1;             // eventfd: the handle is closing, or its input buffer has room
    int timer[2] = {-1, -1};   // timerfd of each transfer's timeout
    bool closing = false;
    // What the channel delivered while no read was in flight, kept as the system's driver
    // keeps its input buffer: bytes of a COM port, or reports each behind its 2-byte length.
    // Reads take from it first.
    std::string ahead;
    size_t ahead_at = 0;
    bool ahead_full = false;   // the I/O thread stopped reading ahead with the channel not drained
    bool channel_gone = false; // the channel ended while it was read ahead
};

// Takes the descriptor (made non-blocking here) of a channel of the given kind.
void device_io_start(device_io& io, int fd, device_channel channel);
// Cancels every transfer in flight (each ends with ERROR_OPERATION_ABORTED, its event set),
// stops the I/O thread and closes the descriptor.
void device_io_stop(device_io& io);

// ReadFile / WriteFile on the channel, as device_read / device_write answer them.
int device_io_transfer(device_io& io, bool reading, void* buffer, unsigned len, unsigned* count,
                       device_overlapped* ov);

// The COM timeouts the next transfers start with.
serial_timeouts device_io_get_timeouts(device_io& io);
void device_io_set_timeouts(device_io& io, const serial_timeouts& t);

// 1 while a transfer started with ov is in flight.
int device_overlapped_busy(device_overlapped* ov);
// Ends ov's transfer at once with the given result and sets its event (a backend's transfer
// that ended before it reached the channel).
void device_overlapped_end(device_overlapped* ov, bool ok, unsigned count, unsigned error);
