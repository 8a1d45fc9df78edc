// Inside the POSIX platform: one read or write on a device file's channel, and when it
// ends. A COM port's transfers end as its COMMTIMEOUTS say, the way the serial driver applies
// them; a HID interface's move one report each and have no timeouts.
#pragma once

#include "../serial.h"

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// What one read of the channel gives.
enum device_channel {
    DEVICE_CHANNEL_BYTES,   // a terminal: bytes
    DEVICE_CHANNEL_PACKETS, // a packet socket: one packet per report
    DEVICE_CHANNEL_REPORTS, // a report node (hidraw): one report per read or write
};

struct device_transfer {
    bool reading = false;
    bool hid = false;    // one report per transfer, no timeouts
    bool socket = false; // the reports travel as packets of a socket
    bool zero_report_number = false; // reads put report number 0 before each report
    unsigned char* buffer = nullptr;
    unsigned len = 0;
    unsigned done = 0;
    // A read that finds bytes when it starts ends with them at once.
    bool ends_with_present = false;
    // A read ends at its first byte, whenever it comes.
    bool ends_at_first_byte = false;
    // A read that may not wait at all: it ends at once with what is there, even nothing.
    bool ends_at_once = false;
    int64_t total_at = -1;      // the total timeout, in ms of the monotonic clock; -1 none
    unsigned interval_ms = 0;   // the longest gap after a byte; 0 none
    int64_t interval_at = -1;   // when the current gap ends; -1 while no byte has come
};

// Milliseconds of the monotonic clock.
int64_t transfer_now_ms(void);

// A transfer of len bytes at buffer starting now on a channel with the given timeouts (the COM
// port's; ignored for a HID interface).
device_transfer transfer_begin(bool reading, device_channel channel, void* buffer, unsigned len,
                               const serial_timeouts& t);

// Reads one report into buffer (at most len bytes, a longer report is cut), with report number
// 0 before it when zero_report_number: what read() returns (0 at the channel's end).
ssize_t transfer_read_report(int fd, bool socket, bool zero_report_number, unsigned char* buffer, size_t len);

// Moves what the channel takes or holds now, without blocking. 1 when the transfer has ended
// (all moved, a report moved, or a read that ends with what it has), 0 when it waits for the
// channel, -1 when the channel failed or has gone.
int transfer_pump(int fd, device_transfer& x);

// After the first pump: 1 when the transfer ends at once with what it has.
int transfer_ends_at_start(const device_transfer& x);

// 1 when a timeout has ended the transfer by now.
int transfer_timed_out(const device_transfer& x, int64_t now);

// When the next timeout falls (ms of the monotonic clock), or -1 for none.
int64_t transfer_next_timeout(const device_transfer& x);
