// A faked Linux machine for the native backend's tests, over umockdev.
//
// How to use it:
//  - Link the test with quibex_linux_test_support (tests/linux/CMakeLists.txt, function
//    quibex_linux_test): its main re-executes the binary with umockdev's preload (ASan or TSan
//    runtime first when built so) and gives the test a loopback of its own.
//  - One Machine per process at a time (UMOCKDEV_DIR is process-global). Construct it in the
//    test: by default it holds the PCI root bus 0000:00, an xHCI controller at 0000:00:14.0 and
//    its root hub usb1 (a Controller names another). Then plug hubs and boards at sockets named by their ports from the root hub: "2" is
//    root port 2, "2.3" port 3 of the hub on root port 2.
//        testbed::Machine m;
//        m.plug_hub("2");
//        m.plug("2.3", testbed::Board{0x0483, 0x0280, "12345670"});   // a COM board
//        int master = m.tty_master("2.3");       // the board's side of /dev/ttyACM0
//  - Plug sends "add" for each device, parent first; unplug deletes the subtree from sysfs,
//    deepest first, and only then sends "remove" for each (as the kernel orders them), then
//    detaches the nodes' ioctl handlers (a board back at the socket gets new ones). Every
//    event waits until each listening socket has room, so a slow reader never aborts the test.
//  - A program run as a child inherits LD_PRELOAD and UMOCKDEV_DIR and sees the same machine.
//  - ttys: /dev/ttyACMn is a plain file bound to a pty pair of the Machine's own (a raw pty);
//    the program's open reaches the pty, whose master tty_master returns. Closing the master
//    (unplug does) is what an ACM unplug looks like to an open port.
//  - hidraw: /dev/hidrawN is umockdev's own emulated node; its ioctls, reads and writes go to a
//    handler that Board::ioctl_handler makes (the hook for tty and hidraw fakes: called with the
//    node's path before the node exists; return an UMockdevIoctlBase, or null for none).
//    node_fd gives umockdev's pty behind the node (write a byte there to make the node readable).
//  - add_records adds raw umockdev records (P:/E:/A:/H:/N:), paced, for trees no helper builds.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;

namespace testbed {

enum : unsigned {
    PID_COM = 0x0483,        // CDC tty
    PID_BOOTLOADER = 0x0478, // HID, usage page 0xFF9C
    PID_DISK = 0x0484,       // mass storage + keyboard + emulated serial
    PID_SEREMU = 0x0486,     // keyboard + emulated serial (interface 1)
};

struct Board {
    unsigned pid = PID_COM;
    unsigned ver = 0x0280;               // bcdDevice
    std::string serial = "12345670";     // the serial attribute verbatim; empty: none
    unsigned code = 37;                  // the bootloader's usage (board code)
    // Called for each device node of the board (tty and hidraw) before it exists.
    std::function<UMockdevIoctlBase*(const std::string& devnode)> ioctl_handler;
};

// What one plugged board or hub became.
struct Plugged {
    std::string syspath;                 // /sys/devices/.../usb1/1-2/1-2.3
    std::string tty;                     // /dev/ttyACM0, or empty
    std::vector<std::string> hidraws;    // /dev/hidrawN by interface order
    std::string block;                   // /dev/sdX, or empty
    int tty_master = -1;
    std::vector<std::string> devices;    // every syspath added, parent first
    std::vector<std::string> handled;    // nodes with an ioctl handler attached
};

// The host controller the root hub hangs from: a PCI function (its slot name last in the path)
// or a system-on-chip's platform device, and the root hub's bus number.
struct Controller {
    std::string path = "/devices/pci0000:00/0000:00:14.0";
    int bus = 1;
};

class Machine {
public:
    explicit Machine(const Controller& controller = Controller());
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    const std::string& root() const { return root_; } // UMOCKDEV_DIR
    UMockdevTestbed* umockdev() const { return tb_; }

    // A hub (VID 1a40, 4 ports by default) or a board at a socket; the hub above must exist.
    const Plugged& plug_hub(const std::string& socket, int ports = 4);
    const Plugged& plug(const std::string& socket, const Board& board);
    // Everything at and behind the socket leaves. Returns 0 when nothing was there.
    int unplug(const std::string& socket);
    // One device of a plugged board leaves ahead of the rest, as the kernel takes an unplugged
    // board's devices away one by one: deleted from sysfs, then its "remove" sent; a later
    // unplug skips it. Returns 0 when the socket has no such device.
    int remove_one(const std::string& socket, const std::string& syspath);
    const Plugged* at(const std::string& socket) const;
    int tty_master(const std::string& socket) const;
    std::string syspath(const std::string& socket) const; // whether plugged or not

    // Raw records (blank-line separated), one device at a time, paced. 1 on success.
    int add_records(const std::string& records);
    // Sends one event in libudev's format for a device (its properties given, SEQNUM added).
    void send_event(const std::string& action, const std::string& syspath,
                    const std::map<std::string, std::string>& properties);
    // umockdev's pty behind an emulated node (hidraw), -1 when none.
    int node_fd(const std::string& devnode) const;

    // The HID report descriptor of one top-level collection, with a 64-byte input and output.
    static std::string hid_descriptor(unsigned usage_page, unsigned usage);

private:
    void wait_for_room() const;
    int add_one(const std::string& record, Plugged* into);
    std::string board_records(const std::string& base, const std::string& socket, const Board& b,
                              Plugged* p);

    Controller controller_;
    UMockdevTestbed* tb_ = nullptr;
    std::string root_;
    std::map<std::string, Plugged> plugged_;
    std::map<std::string, std::map<std::string, std::string>> events_; // syspath -> properties
    std::vector<int> tty_used_;
    int next_hidraw_ = 0;
    int next_hid_ = 1;
    int next_scsi_ = 0;
    int next_devnum_ = 2;
    unsigned long long seqnum_ = 1000;
};

} // namespace testbed
