// The testbed itself, seen through plain libudev and the nodes: what the backend's tests rely on.
#include "support/testbed.h"

#include <gtest/gtest.h>
#include <libudev.h>
#include <poll.h>
#include <string>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace {

// Each test declares it after the Machine, so the context is made with the testbed in place and
// released before the testbed goes.
struct Udev {
    udev* u = udev_new();
    ~Udev() { udev_unref(u); }
};

std::vector<std::string> devices_of(udev* u, const char* subsystem)
{
    std::vector<std::string> out;
    udev_enumerate* e = udev_enumerate_new(u);
    udev_enumerate_add_match_subsystem(e, subsystem);
    udev_enumerate_scan_devices(e);
    udev_list_entry* l;
    // In an enumeration the entry names are syspaths, which the tests compare with those of
    // Plugged.
    udev_list_entry_foreach(l, udev_enumerate_get_list_entry(e)) out.push_back(udev_list_entry_get_name(l));
    udev_enumerate_unref(e);
    return out;
}

// Reads events until count arrived or 5 s passed: action and syspath, and whether sysfs still
// had the device when its event was read.
struct Seen {
    std::string action, syspath;
    bool in_sysfs;
};
std::vector<Seen> receive(udev* u, udev_monitor* m, size_t count)
{
    std::vector<Seen> out;
    pollfd p{udev_monitor_get_fd(m), POLLIN, 0};
    // The 5 s start anew for each event, so a full run may take longer. On a timeout the caller
    // gets a shorter list and checks its size.
    while (out.size() < count && poll(&p, 1, 5000) == 1) {
        udev_device* d = udev_monitor_receive_device(m);
        if (!d) continue;
        // Looking the path up again asks sysfs, not the event, so null means the device is already
        // gone.
        udev_device* again = udev_device_new_from_syspath(u, udev_device_get_syspath(d));
        // The strings belong to the device, so they are copied before it is released.
        out.push_back({udev_device_get_action(d), udev_device_get_syspath(d), again != nullptr});
        if (again) udev_device_unref(again);
        udev_device_unref(d);
    }
    return out;
}

} // namespace

TEST(Testbed, ComBoardBehindHubHasItsTreeAndAWorkingTty)
{
    testbed::Machine m;
    m.plug_hub("2");
    const testbed::Plugged& b = m.plug("2.3", testbed::Board{});
    EXPECT_EQ(b.syspath, "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2.3");
    ASSERT_EQ(b.tty, "/dev/ttyACM0");
    Udev u;
    std::vector<std::string> ttys = devices_of(u.u, "tty");
    ASSERT_EQ(ttys.size(), 1u);
    EXPECT_EQ(ttys[0], b.syspath + "/1-2.3:1.0/tty/ttyACM0");
    udev_device* d = udev_device_new_from_syspath(u.u, b.syspath.c_str());
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(udev_device_get_sysattr_value(d, "serial"), "12345670");
    EXPECT_STREQ(udev_device_get_sysattr_value(d, "idProduct"), "0483");
    udev_device_unref(d);

    int fd = open("/dev/ttyACM0", O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "to board", 8), 8);
    char buf[16] = {};
    // buf starts zeroed and 8 bytes arrive, so the text is NUL-terminated for the comparison.
    ASSERT_EQ(read(m.tty_master("2.3"), buf, sizeof buf), 8);
    EXPECT_STREQ(buf, "to board");
    ASSERT_EQ(write(m.tty_master("2.3"), "back", 4), 4);
    // Four bytes without a newline come back at once only because the pty is raw.
    ASSERT_EQ(read(fd, buf, sizeof buf), 4);
    close(fd);
}

TEST(Testbed, UnplugSendsRemoveDeepestFirstAfterSysfsIsGone)
{
    testbed::Machine m;
    Udev u;
    udev_monitor* mon = udev_monitor_new_from_netlink(u.u, "kernel");
    ASSERT_NE(mon, nullptr);
    // Must come before the plug: events go only to monitors listening at that moment.
    ASSERT_EQ(udev_monitor_enable_receiving(mon), 0);
    const testbed::Plugged& b = m.plug("1", testbed::Board{testbed::PID_SEREMU, 0x0280, "1234"});
    // Seven devices: the board, then an interface, a HID device and a hidraw node for both the
    // keyboard and the emulated serial. The count and path are copied because unplug erases the
    // entry b refers to.
    size_t added = b.devices.size();
    std::string usb = b.syspath;
    std::vector<Seen> adds = receive(u.u, mon, added);
    ASSERT_EQ(adds.size(), added);
    EXPECT_EQ(adds[0].syspath, usb); // parent first
    ASSERT_EQ(m.unplug("1"), 1);
    std::vector<Seen> removes = receive(u.u, mon, added);
    ASSERT_EQ(removes.size(), added);
    for (const Seen& s : removes) {
        EXPECT_EQ(s.action, "remove");
        EXPECT_FALSE(s.in_sysfs) << s.syspath;
    }
    // The board has the shortest path of the seven, so it leaves last.
    EXPECT_EQ(removes.back().syspath, usb);
    EXPECT_EQ(m.unplug("1"), 0);
    udev_monitor_unref(mon);
}

TEST(Testbed, ReplugGivesTheTtyBackAndANewHidraw)
{
    testbed::Machine m;
    m.plug("1", testbed::Board{});
    m.plug("2", testbed::Board{testbed::PID_BOOTLOADER, 0x0280, "00BC614E"});
    ASSERT_EQ(m.at("2")->hidraws.size(), 1u);
    EXPECT_EQ(m.at("2")->hidraws[0], "/dev/hidraw0");
    m.unplug("1");
    m.unplug("2");
    Udev u;
    EXPECT_TRUE(devices_of(u.u, "usb").size() == 2u); // the root hub and its interface
    // Unplugging freed number 0, and the lowest free number is taken again.
    EXPECT_EQ(m.plug("1", testbed::Board{}).tty, "/dev/ttyACM0");
    // hidraw numbers only count up, so the second bootloader gets 1 although hidraw0 is gone.
    EXPECT_EQ(m.plug("2", testbed::Board{testbed::PID_BOOTLOADER}).hidraws[0], "/dev/hidraw1");
    int fd = open("/dev/ttyACM0", O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    // Shows that the name leads to the new pty, not to the one closed by the unplug.
    ASSERT_EQ(write(m.tty_master("1"), "x", 1), 1);
    char c = 0;
    EXPECT_EQ(read(fd, &c, 1), 1);
    close(fd);
}
