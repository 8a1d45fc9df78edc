// Inside the simulated platform: an open device file, shared by the files of its areas
// (transfers, HID requests, COM configuration).
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "../posix/device_io.h"
#include "simpc_host.h"
#include "simpc_wire.h"

struct device_file {
    device_io io;          // the channel (pseudo-terminal or report socket) and its transfers
    wire_reader ctl;       // the handle's own line to the host
    std::mutex ctl_lock;
    bool hid = false;
    bool overlapped = false;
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
