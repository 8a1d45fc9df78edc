// Inside the simulated platform: an open device file, shared by the files of its areas
// (transfers, HID requests, COM configuration).
#pragma once

#include "../serial.h"

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "simpc_host.h"
#include "simpc_wire.h"

struct device_overlapped;

struct device_file {
    wire_reader ctl;       // the handle's own line to the host
    std::mutex ctl_lock;
    int data = -1;         // the channel: pseudo-terminal or report socket
    bool hid = false;
    bool overlapped = false;
    // The channel's transfers: the timeouts, the transfer in flight each way ([0] the read,
    // [1] the write) and the handle's I/O thread, which carries them on.
    std::mutex io_lock;
    serial_timeouts timeouts{};
    device_overlapped* in_flight[2] = {nullptr, nullptr};
    std::thread io_thread;
    int io_poll = -1;              // epoll set of the channel, the wake-up and the two timers
    int io_wake = -1;              // eventfd: the handle is closing, or its input buffer has room
    int io_timer[2] = {-1, -1};    // timerfd of each transfer's timeout
    bool closing = false;
    // What the channel delivered while no read was in flight, kept as the system's driver
    // keeps its input buffer: bytes of a COM port, or reports of a HID interface each behind
    // its 2-byte length. Reads take from it first.
    std::string ahead;
    size_t ahead_at = 0;
    bool ahead_full = false;   // the I/O thread stopped reading ahead with the channel not drained
    bool channel_gone = false; // the channel ended while it was read ahead
    // Transfer faults the host set for this handle at its open: kind -> error, count left
    // (-1 for always).
    struct transfer_fault {
        unsigned error;
        long count;
    };
    std::map<std::string, transfer_fault> faults;
};

// A request on the handle's line; false (with the last error set) when refused or lost.
bool device_file_request(device_file* f, const std::vector<std::string>& words, simpc_reply& r);
