// The native backend's device tree and lists on faked machines: the locations Windows gives
// for the same sockets (the simulated PC's texts), each personality's ids and port names, and
// hostile sysfs.
#include "support/open_descriptors.h"
#include "support/testbed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <string>
#include <vector>

#include "platform/device_lists.h"
#include "platform/devtree.h"
#include "usb/board_ids.h"
#include "usb/devtree_walk.h"
#include "usb/id_text.h"
#include "usb/usb_registry.h"

namespace {

struct Member {
    std::string path;
    devnode node;
    platform_guid cls;
    std::string hwid;     // first hardware id
    std::string locinfo;
};

std::vector<Member> members(int iface_class)
{
    std::vector<Member> out;
    device_list* list = device_interfaces_present(iface_class);
    if (!list) return out;
    for (int i = 0; device_list_interface(list, i); ++i) {
        unsigned size = 0;
        EXPECT_TRUE(device_interface_detail_size(list, i, &size));
        std::vector<char> buf(size);
        Member m{};
        const char* path = nullptr;
        if (!device_interface_detail(list, i, buf.data(), size, &path, &m.node, &m.cls)) continue;
        m.path = path;
        char text[2048] = {};
        if (device_property(list, DEVICE_PROP_HARDWAREID, text, sizeof text)) m.hwid = text;
        std::memset(text, 0, sizeof text);
        if (device_property(list, DEVICE_PROP_LOCATION_INFORMATION, text, sizeof text)) m.locinfo = text;
        out.push_back(m);
    }
    device_list_close(list);
    return out;
}

std::string location(devnode node)
{
    char loc[USB_LOC_SIZE] = {};
    return usb_location(node, loc) ? loc : "";
}

std::string instance_id(devnode node)
{
    char id[256];
    return devtree_device_id(node, id, sizeof id) ? id : "";
}

// The nodes a record collects below its USB device node, as the scan collects them.
std::vector<devnode> collected(devnode node)
{
    static usb_device rec;
    std::memset(&rec, 0, sizeof rec);
    collect_devinst_list(&rec, node);
    return std::vector<devnode>(rec.devinst_list, rec.devinst_list + rec.devinst_count);
}

bool contains(const std::vector<devnode>& v, devnode n) { return std::find(v.begin(), v.end(), n) != v.end(); }

class NativeTree : public ::testing::Test {
protected:
    void SetUp() override { usb_registry_init(0); }
    testbed::Machine machine;
};

} // namespace

// Each row: the hubs, the board's socket, and the location and location information the
// Windows build gives for that socket on the simulated PC; the last rows, on controllers the
// simulated PC has not, follow the same rules. Behind a PCI bridge the location starts at the
// bridge: a bridge is a system device, where Windows' walk up the tree stops as at the root bus.
TEST_F(NativeTree, LocationsAreThoseWindowsGivesForTheSameSockets)
{
    struct Row {
        std::vector<std::string> hubs;
        std::string socket, loc, locinfo;
        testbed::Controller controller;
    };
    const Row rows[] = {
        {{}, "3", "usb:0/140000/0/3", "Port_#0003.Hub_#0001", {}},
        {{"2"}, "2.3", "usb:0/140000/0/2/3", "Port_#0003.Hub_#0002", {}},
        {{}, "12", "usb:0/140000/0/C", "Port_#0012.Hub_#0001", {}},
        {{"1", "1.4", "1.4.2"}, "1.4.2.1", "usb:0/140000/0/1/4/2/1", "Port_#0001.Hub_#0004", {}},
        // Another root bus, device and function; a controller behind a PCI bridge.
        {{}, "4", "usb:80/1D0007/0/4", "Port_#0004.Hub_#0001", {"/devices/pci0000:80/0000:80:1d.7", 2}},
        {{}, "4", "usb:1C0000/0/0/4", "Port_#0004.Hub_#0001", {"/devices/pci0000:00/0000:00:1c.0/0000:02:00.0", 3}},
        // Not on PCI (a system-on-chip's): no root bus, the root hub's bus number in its place.
        {{"2"}, "2.1", "usb:FFFF/B/0/2/1", "Port_#0001.Hub_#0002", {"/devices/platform/soc/3f980000.usb", 11}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.controller.path + " " + r.socket);
        testbed::Machine m(r.controller); // a fresh machine per row: hub numbers count from the first
        for (const std::string& h : r.hubs) m.plug_hub(h);
        m.plug(r.socket, testbed::Board{});
        bool found = false;
        for (const Member& b : members(DEVICE_IFACE_USB_DEVICE)) {
            if (b.path.find("pid_0483") == std::string::npos) continue;
            found = true;
            EXPECT_EQ(location(b.node), r.loc);
            EXPECT_EQ(b.locinfo, r.locinfo);
        }
        EXPECT_TRUE(found);
    }
}

TEST_F(NativeTree, ComBoardHasWindowsIdsAndItsTtyAsPortName)
{
    machine.plug("3", testbed::Board{testbed::PID_COM, 0x0280, "1234560"});
    std::vector<Member> usb = members(DEVICE_IFACE_USB_DEVICE);
    ASSERT_EQ(usb.size(), 1u);
    EXPECT_EQ(usb[0].path, "\\\\?\\usb#vid_16c0&pid_0483#1234560#{a5dcbf10-6530-11d2-901f-00c04fb951ed}");
    EXPECT_EQ(usb[0].hwid, "USB\\VID_16C0&PID_0483&REV_0280");
    EXPECT_STREQ(classguid_name(usb[0].cls), "USB");
    EXPECT_EQ(instance_id(usb[0].node), "USB\\VID_16C0&PID_0483\\1234560");
    uint32_t pid = 0, rev = 0;
    char serial[32] = {};
    ASSERT_TRUE(board_identity_from_ids(usb[0].path.c_str(), usb[0].hwid.c_str(), &pid, &rev, serial, sizeof serial));
    EXPECT_EQ(pid, 0x0483u);
    EXPECT_EQ(rev, 0x0280u);
    EXPECT_STREQ(serial, "1234560");

    // The Ports class: one device, the CDC interface node, which the record collects.
    device_list* ports = devices_present(DEVICE_SETUP_PORTS);
    ASSERT_NE(ports, nullptr);
    devnode com = 0;
    ASSERT_TRUE(device_list_device(ports, 0, &com));
    devnode other = 0;
    EXPECT_FALSE(device_list_device(ports, 1, &other));
    EXPECT_EQ(instance_id(com).rfind("USB\\VID_16C0&PID_0483&MI_00\\", 0), 0u) << instance_id(com);
    reg_key* key = device_open_hardware_key(ports);
    ASSERT_NE(key, nullptr);
    char name[64];
    unsigned size = sizeof name;
    ASSERT_TRUE(reg_query_string(key, "PortName", name, &size));
    EXPECT_STREQ(name, "/dev/ttyACM0");
    reg_close_key(key);
    device_list_close(ports);
    std::vector<devnode> nodes = collected(usb[0].node);
    EXPECT_TRUE(contains(nodes, com));
    EXPECT_EQ(nodes.size(), 2u); // the device and its CDC function; the data interface is folded in

    devnode parent = 0;
    ASSERT_TRUE(devtree_parent(com, &parent));
    EXPECT_EQ(parent, usb[0].node);
}

TEST_F(NativeTree, EmulatedSerialBootloaderAndDiskBoardsShowTheirInterfaces)
{
    machine.plug("1", testbed::Board{testbed::PID_SEREMU, 0x0279, "4567"});
    machine.plug("2", testbed::Board{testbed::PID_BOOTLOADER, 0x0280, "00BC614E"});
    machine.plug("4", testbed::Board{testbed::PID_DISK, 0x0277, "99"});
    std::vector<Member> usb = members(DEVICE_IFACE_USB_DEVICE);
    ASSERT_EQ(usb.size(), 3u);
    std::vector<Member> hid = members(DEVICE_IFACE_HID);
    ASSERT_EQ(hid.size(), 5u); // keyboard + serial, bootloader, keyboard + serial of the disk board
    auto board = [&](const char* pid) {
        for (const Member& m : usb)
            if (m.path.find(pid) != std::string::npos) return m;
        return Member{};
    };
    auto hid_of = [&](const testbed::Plugged& p, size_t i) {
        for (const Member& m : hid)
            if (m.path == p.hidraws.at(i)) return m;
        return Member{};
    };

    Member seremu = board("pid_0486");
    EXPECT_EQ(location(seremu.node), "usb:0/140000/0/1");
    EXPECT_EQ(seremu.hwid, "USB\\VID_16C0&PID_0486&REV_0279");
    Member serial_if = hid_of(*machine.at("1"), 1);
    ASSERT_NE(serial_if.node, 0u);
    EXPECT_EQ(instance_id(serial_if.node).rfind("HID\\VID_16C0&PID_0486&MI_01\\", 0), 0u);
    std::vector<devnode> nodes = collected(seremu.node);
    EXPECT_TRUE(contains(nodes, serial_if.node));
    EXPECT_TRUE(contains(nodes, hid_of(*machine.at("1"), 0).node));
    EXPECT_EQ(nodes.size(), 5u); // device, two interfaces, two HID collections

    // A single-interface device: its node is of the HID class, the collection right below it.
    Member boot = board("pid_0478");
    EXPECT_EQ(boot.path, "\\\\?\\usb#vid_16c0&pid_0478#00bc614e#{a5dcbf10-6530-11d2-901f-00c04fb951ed}");
    EXPECT_STREQ(classguid_name(boot.cls), "HID");
    Member boot_hid = hid_of(*machine.at("2"), 0);
    devnode up = 0;
    ASSERT_TRUE(devtree_parent(boot_hid.node, &up));
    EXPECT_EQ(up, boot.node);
    EXPECT_EQ(instance_id(boot_hid.node).rfind("HID\\VID_16C0&PID_0478\\", 0), 0u);

    // The disk: its node climbs to the board's mass-storage interface, which the eject names.
    std::vector<Member> disks = members(DEVICE_IFACE_DISK);
    ASSERT_EQ(disks.size(), 1u);
    EXPECT_EQ(disks[0].path, "/dev/sda");
    EXPECT_EQ(instance_id(disks[0].node), "USBSTOR\\DISK&VEN_QUIBEX&PROD_DISK&REV_0001\\99&0");
    ASSERT_TRUE(devtree_parent(disks[0].node, &up));
    EXPECT_EQ(instance_id(up).rfind("USB\\VID_16C0&PID_0484&MI_00\\", 0), 0u);
    EXPECT_TRUE(contains(collected(board("pid_0484").node), disks[0].node));
}

// The disk board's eject is udisks2's power-off of the board's drive, asked from the node the
// reboot finds above the disk (the mass-storage interface). A udisksctl of the test's stands in:
// it records its arguments and answers as told.
TEST_F(NativeTree, TheDiskBoardsEjectIsUdisksPowerOffOfItsDrive)
{
    machine.plug("4", testbed::Board{testbed::PID_DISK, 0x0277, "99"});
    machine.plug("3", testbed::Board{});
    devnode disk = members(DEVICE_IFACE_DISK).at(0).node, storage = 0, com = 0;
    ASSERT_TRUE(devtree_parent(disk, &storage));
    for (const Member& m : members(DEVICE_IFACE_USB_DEVICE))
        if (m.path.find("pid_0483") != std::string::npos) com = m.node;
    ASSERT_NE(com, 0u);

    char dir_template[] = "/tmp/quibex-udisks-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template, calls = dir + "/calls";
    const std::string old_path = getenv("PATH") ? getenv("PATH") : "";
    auto stand_in = [&](const char* body) {
        std::ofstream(dir + "/udisksctl") << "#!/bin/sh\necho \"$@\" >> " << calls << "\n" << body << "\n";
        chmod((dir + "/udisksctl").c_str(), 0755);
    };
    setenv("PATH", (dir + ":/usr/bin:/bin").c_str(), 1);
    // The stand-in is a shell script, run without this process's preloads: a sanitizer's runtime
    // preloaded into /bin/sh stops it. This process keeps what it has loaded.
    const char* preload = getenv("LD_PRELOAD");
    const std::string old_preload = preload ? preload : "";
    unsetenv("LD_PRELOAD");
    struct Case {
        const char* name;
        const char* body; // nullptr: no udisksctl at all
        int ejected;
    };
    const Case cases[] = {
        {"powered off", "exit 0", 1},
        {"refused", "exit 1", 0},
        {"never answers", "exec sleep 60", 0}, // ended at the eject's time limit
        {"no udisks", nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove((dir + "/udisksctl").c_str());
        std::remove(calls.c_str());
        if (c.body) stand_in(c.body);
        EXPECT_EQ(devtree_request_eject(storage), c.ejected);
        std::ifstream in(calls);
        std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(got, c.body ? "power-off -b /dev/sda --no-user-interaction\n" : "");
    }
    // A board with no drive asks nothing of udisks.
    stand_in("exit 0");
    std::remove(calls.c_str());
    EXPECT_EQ(devtree_request_eject(com), 0);
    EXPECT_FALSE(std::ifstream(calls).good());
    setenv("PATH", old_path.c_str(), 1);
    if (preload) setenv("LD_PRELOAD", old_preload.c_str(), 1);
    std::filesystem::remove_all(dir);
}

TEST_F(NativeTree, HandlesStayForTheRunAndDepartedNodesAnswerNothing)
{
    machine.plug("1", testbed::Board{});
    devnode first = members(DEVICE_IFACE_USB_DEVICE).at(0).node;
    EXPECT_EQ(members(DEVICE_IFACE_USB_DEVICE).at(0).node, first);
    machine.unplug("1");
    EXPECT_TRUE(members(DEVICE_IFACE_USB_DEVICE).empty());
    devnode parent;
    EXPECT_FALSE(devtree_parent(first, &parent));
    EXPECT_EQ(instance_id(first), "");
    unsigned address = 0, len = 4;
    EXPECT_NE(devtree_get_property(first, DEVTREE_PROP_ADDRESS, &address, &len), 0);
    machine.plug("1", testbed::Board{});
    EXPECT_EQ(members(DEVICE_IFACE_USB_DEVICE).at(0).node, first); // the same socket, the same node
}

// What was read of a socket's board is not what the next enumeration reads when another board
// took its place (the bootloader where the application was, another serial number).
TEST_F(NativeTree, ABoardReplacedAtItsSocketIsTheNewBoardAtTheNextLook)
{
    machine.plug("1", testbed::Board{testbed::PID_COM, 0x0280, "12345670"});
    std::vector<Member> before = members(DEVICE_IFACE_USB_DEVICE);
    ASSERT_EQ(before.size(), 1u);
    EXPECT_NE(before[0].path.find("pid_0483"), std::string::npos) << before[0].path;
    EXPECT_EQ(instance_id(before[0].node), "USB\\VID_16C0&PID_0483\\12345670");
    machine.unplug("1");
    machine.plug("1", testbed::Board{testbed::PID_BOOTLOADER, 0x0280, "7654321"});
    std::vector<Member> after = members(DEVICE_IFACE_USB_DEVICE);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_NE(after[0].path.find("pid_0478"), std::string::npos) << after[0].path;
    EXPECT_EQ(after[0].node, before[0].node); // the same socket, the same node
    EXPECT_EQ(instance_id(after[0].node), "USB\\VID_16C0&PID_0478\\7654321");
    // The bootloader's one HID interface, not the COM board's CDC pair.
    std::vector<Member> hid = members(DEVICE_IFACE_HID);
    ASSERT_EQ(hid.size(), 1u);
    EXPECT_EQ(instance_id(hid[0].node).rfind("HID\\VID_16C0&PID_0478", 0), 0u) << instance_id(hid[0].node);
}

// Missing and garbage attributes and names: no member is made up, nothing reads past its data,
// and every walk ends.
TEST_F(NativeTree, HostileSysfsIsReadWithinBounds)
{
    const std::string hub = "/devices/pci0000:00/0000:00:14.0/usb1";
    ASSERT_TRUE(machine.add_records(
        "P: " + hub + "/1-1\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n\n"                    // no attributes
        "P: " + hub + "/1-2\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nA: idVendor=16c0zz\n"
        "A: idProduct=\nA: bcdDevice=xyz\nA: bNumInterfaces=many\nA: serial=a b,c\n\n"
        "P: " + hub + "/1-x.y\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nA: idVendor=16c0\n"
        "A: idProduct=0483\nA: bcdDevice=0280\n\n"
        "P: " + hub + "/1-2/1-2:1.0\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nA: bInterfaceNumber=\n\n"));
    std::vector<Member> usb = members(DEVICE_IFACE_USB_DEVICE);
    ASSERT_EQ(usb.size(), 3u);
    int unreadable = 0;
    for (const Member& m : usb) {
        SCOPED_TRACE(m.path);
        EXPECT_LE(collected(m.node).size(), 2u);
        if (m.path.find("vid_0000") == std::string::npos) continue;
        // Without readable ids the member is no board (a serial with blanks is no instance text).
        ++unreadable;
        uint32_t pid, rev;
        char serial[32];
        EXPECT_FALSE(board_identity_from_ids(m.path.c_str(), m.hwid.c_str(), &pid, &rev, serial, sizeof serial));
        EXPECT_EQ(m.path.find(' '), std::string::npos);
    }
    EXPECT_EQ(unreadable, 2);
    // A name that gives no port gives no address, so no location text: the scan falls back.
    int named_badly = 0;
    for (const Member& m : usb) {
        if (instance_id(m.node).find("PID_0483") == std::string::npos) continue;
        ++named_badly;
        EXPECT_EQ(location(m.node), "");
    }
    EXPECT_EQ(named_badly, 1);
}

// A hub chain deeper than USB allows (as long as sysfs paths allow): the walks end, and the
// location is still right.
TEST(NativeTreeDeep, HubChainBeyondUsbDepthIsWalkedToTheAnchor)
{
    usb_registry_init(0);
    testbed::Machine deep;
    std::string socket = "1";
    const int levels = 24;
    for (int i = 1; i < levels; i++) {
        deep.plug_hub(socket);
        socket += ".1";
    }
    deep.plug(socket, testbed::Board{});
    std::string want = "usb:0/140000/0";
    for (int i = 0; i < levels; i++) want += "/1";
    int boards = 0;
    for (const Member& m : members(DEVICE_IFACE_USB_DEVICE)) {
        if (m.path.find("pid_0483") == std::string::npos) continue;
        ++boards;
        EXPECT_EQ(location(m.node), want);
        EXPECT_EQ(collected(m.node).size(), 2u);
    }
    EXPECT_EQ(boards, 1);
}

// Every scan closes what it opens: a hundred of them leave the descriptor count where it was
// (one kept per scan shows in any count; a scan costs about 0.2 s on the faked sysfs under the
// sanitizers).
TEST_F(NativeTree, RepeatedScansKeepTheDescriptorCountFlat)
{
    machine.plug_hub("2");
    machine.plug("2.1", testbed::Board{});
    machine.plug("2.2", testbed::Board{testbed::PID_SEREMU});
    machine.plug("3", testbed::Board{testbed::PID_DISK});
    auto scan = [] {
        size_t seen = 0;
        for (int cls : {DEVICE_IFACE_USB_DEVICE, DEVICE_IFACE_HID, DEVICE_IFACE_DISK})
            for (const Member& m : members(cls)) {
                seen += !location(m.node).empty() + !instance_id(m.node).empty();
                seen += collected(m.node).size();
            }
        device_list* ports = devices_present(DEVICE_SETUP_PORTS);
        devnode com = 0;
        if (ports && device_list_device(ports, 0, &com)) {
            reg_key* key = device_open_hardware_key(ports);
            if (key) reg_close_key(key);
            seen += key != nullptr;
        }
        device_list_close(ports);
        return seen;
    };
    const size_t each = scan(); // the first makes what lives for the run
    ASSERT_GT(each, 10u);
    const int before = open_descriptors();
    for (int i = 0; i < 100; ++i) ASSERT_EQ(scan(), each) << "round " << i;
    EXPECT_EQ(open_descriptors(), before);
}
