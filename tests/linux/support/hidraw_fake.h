// A HID board behind umockdev's emulated hidraw nodes: what the kernel's hidraw driver answers,
// with the board's side in the test's hands.
//
// How to use it:
//        testbed::Machine m;
//        testbed::Board b{testbed::PID_SEREMU};
//        testbed::HidrawBoard board(m, b);   // sets b.ioctl_handler
//        const testbed::Plugged& p = m.plug("2", b);
//        board.node(1).queue_report(std::string(64, 'x')); // the emulated-serial interface
//  - One HidrawNode per hidraw node of the board, in interface order (node(i) is p.hidraws[i]).
//  - HIDIOCGRAWINFO answers bus USB, vendor 16c0 and the board's product id; HIDIOCGRAWNAME
//    the HID device's name; HIDIOCGRDESCSIZE / HIDIOCGRDESC the descriptor given with
//    set_descriptor, else the report_descriptor the Machine wrote for the node's HID device.
//  - Reads give one queued report each (EAGAIN when none: the backend's nodes are
//    non-blocking). queue_report may be called from any thread; it also makes the node readable
//    (one byte on umockdev's pty behind it per report, drained as reports are read).
//  - Writes are recorded one report each, as written (report number first); so are
//    HIDIOCSFEATURE's reports. on_feature runs on umockdev's handler thread for each one: it
//    must not block (to reboot the board, signal the test's thread and unplug there); what it
//    returns is the errno the request fails with, 0 for success.
//  - HIDIOCGFEATURE answers the reply set for its report number (set_feature_reply), else EPIPE.
//  - gone(): the board has vanished under the open node: reads fail with EIO (the node stays
//    readable, as a disconnected hidraw polls), writes and ioctls with ENODEV.
//  - The Machine must outlive the fake's use (its handlers hold a pointer to it).
//  - reads() counts the reads the node was asked for, to show a program does not spin.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testbed.h"

namespace testbed {

struct HidrawState;

class HidrawNode {
public:
    explicit HidrawNode(std::shared_ptr<HidrawState> s) : s_(std::move(s)) {}
    void set_descriptor(const std::string& descriptor);
    void queue_report(const std::string& report);
    std::vector<std::string> written() const;
    std::vector<std::string> features() const;
    void on_feature(std::function<int(const std::string& report)> react);
    void set_feature_reply(const std::string& report); // report[0] is its report number
    size_t reads() const;
    void gone(); // this node only; HidrawBoard::gone for the whole board
    const std::string& devnode() const;

private:
    std::shared_ptr<HidrawState> s_;
};

class HidrawBoard {
public:
    // Installs the board's handler factory in b.ioctl_handler; plug b afterwards.
    HidrawBoard(Machine& m, Board& b);
    HidrawBoard(const HidrawBoard&) = delete;
    HidrawBoard& operator=(const HidrawBoard&) = delete;

    size_t nodes() const { return nodes_->size(); }
    HidrawNode& node(size_t i) { return nodes_->at(i); }
    // Every node of the board vanishes at once.
    void gone();

private:
    // Shared with the factory, which may be called after this object is gone.
    std::shared_ptr<std::deque<HidrawNode>> nodes_;
};

} // namespace testbed
