// Inside the kernel-device platform: an open device node, shared by the files of its areas
// (transfers, HID requests, COM configuration).
#pragma once

#include "../posix/device_io.h"
#include "../serial.h"

#include <string>

struct device_file {
    device_io io; // the node's descriptor and its transfers
    std::string name;   // the node's path, as opened
    bool hid = false;   // a hidraw node; else a terminal
    bool exclusive = false; // held with TIOCEXCL
    // A terminal's DCB as the driver keeps it: the fields termios holds are read back from
    // the terminal, the others (DTR and RTS control, binary, ...) are the last ones set.
    serial_dcb dcb{};
};

// The default configuration kept for a port name (serial.cpp); the open applies its lines.
// 1 when one was set by this process.
int serial_default_for(const char* name, serial_config* config);
// Applies a DCB to an open terminal (serial.cpp). 1 on success, else 0 with the last error set.
int serial_apply_dcb(device_file* f, const serial_dcb& dcb);
