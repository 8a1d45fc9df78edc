// The end-to-end tests' machine: the testbed with a fake board behind every node a board brings
// (hidraw interfaces, a tty's modem lines), and the programs of this build run as children that
// see the same machine.
#pragma once

#include "../support/hidraw_fake.h"
#include "../support/modem_lines_fake.h"
#include "../support/testbed.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

struct rig {
    testbed::Machine m;
    // By socket, the latest board's. Each fake's state lives as long as umockdev's handler.
    std::map<std::string, std::unique_ptr<testbed::HidrawBoard>> hids;
    std::map<std::string, std::unique_ptr<testbed::ModemLines>> ttys;

    // Plugs a board with its nodes answered by fakes.
    const testbed::Plugged& plug(const std::string& socket, testbed::Board b);
    // The socket's emulated-serial (or bootloader) interface: its last HID node.
    testbed::HidrawNode& serial_hid(const std::string& socket);

    static std::string bin(const char* name) { return std::string(QUIBEX_BIN_DIR) + "/" + name; }
};

// The boards a serial monitor's tests run on: a tty board and an emulated-serial (hidraw) one.
struct Personality {
    const char* name;
    testbed::Board board;
};
extern const Personality serial_personalities[2];
// The test name of a Personality parameter.
struct personality_name {
    template <class Info> std::string operator()(const Info& i) const { return i.param.name; }
};

// "usb:0/140000/0/" and the socket's ports: the location Windows gives the same socket.
std::string location_of(const std::string& socket);
// Lines of a text; the last one without its end of line when unterminated.
std::vector<std::string> lines_of(const std::string& text);
long count_lines(const std::string& text, const std::string& line);
