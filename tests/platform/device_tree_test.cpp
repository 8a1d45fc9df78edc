// What a program reads of the device tree and the setup lists of the simulated PC.
#include "device_world.h"

#include "platform/regkey.h"

namespace {

// Plugs boards and hubs into the simulated PC and reads them back through interface paths, the
// device tree, setup lists and registry values. An interface search yields a path and a node, and
// the node leads on to locations, ids, relatives and the hardware key, so one route can be checked
// against another. Property and key reads on a setup list take no index: they act on the member
// fetched last, so a fetch has to come first. Two tests inject faults through the world, and the
// last one runs with no host at all.
TEST_F(DeviceWorld, BoardsOnRootAndExternalHubPortsReadAsWindowsShowsThem)
{
    plug({"3", "board", "pid=0x0483", "ver=0x0280", "serial=1234560", "com=7"});
    plug({"2", "hub"});
    plug({"2.4", "board", "pid=0x0486", "serial=none"});

    iface_member serial = find_interface(DEVICE_IFACE_USB_DEVICE, "vid_16c0&pid_0483");
    ASSERT_NE(serial.node, 0u);
    EXPECT_EQ(serial.path, "\\\\?\\usb#vid_16c0&pid_0483#1234560#{a5dcbf10-6530-11d2-901f-00c04fb951ed}");
    // The location ends in the chain of ports: 3 for the board on the root port, and 2/4 below for
    // the board on port 4 of the hub on port 2.
    EXPECT_EQ(location_of(serial.node), "usb:0/140000/0/3");
    iface_member raw = find_interface(DEVICE_IFACE_USB_DEVICE, "vid_16c0&pid_0486");
    EXPECT_EQ(location_of(raw.node), "usb:0/140000/0/2/4");
    // Without a serial number Windows makes up an instance id, which is not hexadecimal.
    EXPECT_NE(raw.path.find("#6&"), std::string::npos) << raw.path;
    // The hub itself is a USB device too, of another vendor.
    EXPECT_NE(find_interface(DEVICE_IFACE_USB_DEVICE, "vid_1a40").node, 0u);

    // Setup-list properties of the member fetched last.
    device_list* list = device_interfaces_present(DEVICE_IFACE_USB_DEVICE);
    ASSERT_NE(list, nullptr);
    bool found = false;
    for (int i = 0; device_list_interface(list, i); i++) {
        unsigned size = 0;
        ASSERT_EQ(device_interface_detail_size(list, i, &size), 1);
        // One buffer is a byte short of the reported size and one fits exactly, which proves that
        // the size is the true minimum.
        std::vector<char> small(size - 1), buf(size);
        const char* path;
        devnode node;
        EXPECT_EQ(device_interface_detail(list, i, small.data(), size - 1, &path, &node, nullptr), 0);
        ASSERT_EQ(device_interface_detail(list, i, buf.data(), size, &path, &node, nullptr), 1);
        // Checked only after the fetch above, because that fetch selects the member the property
        // reads below refer to.
        if (node != serial.node) continue;
        found = true;
        char hw[2048] = {0};
        ASSERT_EQ(device_property(list, DEVICE_PROP_HARDWAREID, hw, sizeof hw), 1);
        EXPECT_STREQ(hw, "USB\\VID_16C0&PID_0483&REV_0280");
        // The hardware ids are several strings in one buffer, each ended by a NUL. The first is 30
        // characters long, so the second starts at offset 31.
        EXPECT_STREQ(hw + std::strlen(hw) + 1, "USB\\VID_16C0&PID_0483");
        char loc[200] = {0};
        ASSERT_EQ(device_property(list, DEVICE_PROP_LOCATION_INFORMATION, loc, sizeof loc), 1);
        EXPECT_STREQ(loc, "Port_#0003.Hub_#0001");
    }
    device_list_close(list);
    EXPECT_TRUE(found);

    // The COM port node below the device: found by the tree walk and by the Ports class.
    devnode child = 0;
    ASSERT_EQ(devtree_child(serial.node, &child), 1);
    EXPECT_EQ(class_text(child), "{4D36E978-E325-11CE-BFC1-08002BE10318}");
    reg_key* key = nullptr;
    ASSERT_EQ(devtree_open_hardware_key(child, &key), 0);
    char name[128];
    unsigned size = sizeof name;
    ASSERT_EQ(reg_query_string(key, "PortName", name, &size), 1);
    EXPECT_STREQ(name, "COM7");
    // The size comes back counting the terminator: four characters of "COM7" plus one. With room
    // for 4 the next query therefore has to fail.
    EXPECT_EQ(size, 5u);
    size = 4;
    EXPECT_EQ(reg_query_string(key, "PortName", name, &size), 0) << "a value that does not fit";
    reg_close_key(key);
    devnode sibling = 0;
    // The port node is the board's only child, so the walk along siblings ends at once.
    EXPECT_EQ(devtree_sibling(child, &sibling), 0);

    device_list* ports = devices_present(DEVICE_SETUP_PORTS);
    ASSERT_NE(ports, nullptr);
    devnode port_node = 0;
    ASSERT_EQ(device_list_device(ports, 0, &port_node), 1);
    EXPECT_EQ(port_node, child);
    EXPECT_EQ(device_list_device(ports, 1, &port_node), 0);
    // No node is passed: the key is that of the port fetched at index 0, and the failed fetch at
    // index 1 has not changed that.
    reg_key* pk = device_open_hardware_key(ports);
    ASSERT_NE(pk, nullptr);
    // The query overwrites the size, so it is set back to the full buffer before each use.
    size = sizeof name;
    EXPECT_EQ(reg_query_string(pk, "PortName", name, &size), 1);
    EXPECT_STREQ(name, "COM7");
    reg_close_key(pk);
    device_list_close(ports);

    char id[256];
    ASSERT_EQ(devtree_device_id(serial.node, id, sizeof id), 1);
    EXPECT_STREQ(id, "USB\\VID_16C0&PID_0483\\1234560");
    ASSERT_EQ(devtree_device_id_ex(child, id, sizeof id), 1);
    EXPECT_EQ(std::string(id).rfind("USB\\VID_16C0&PID_0483&MI_00\\", 0), 0u) << id;

    // A hub takes the boards behind it along.
    ASSERT_EQ(world.ask({"unplug", "2"}), "ok");
    EXPECT_EQ(find_interface(DEVICE_IFACE_USB_DEVICE, "vid_16c0&pid_0486").node, 0u);
    EXPECT_EQ(find_interface(DEVICE_IFACE_USB_DEVICE, "vid_1a40").node, 0u);
    // The board on root port 3 is not behind the hub and has to survive its removal.
    EXPECT_NE(find_interface(DEVICE_IFACE_USB_DEVICE, "vid_16c0&pid_0483").node, 0u);
}

TEST_F(DeviceWorld, PersonalitiesPresentTheirInterfacesUnderTheDevice)
{
    plug({"1", "pid=0x04D2"});               // emulated serial on interface 0
    plug({"2", "pid=0x0484", "serial=4440"}); // USB disk and emulated serial on interface 2
    plug({"3", "pid=0x0478", "ver=0x0279"}); // a board already in its bootloader
    wait({"present", "3"});

    std::vector<iface_member> hids;
    ASSERT_TRUE(list_interfaces(DEVICE_IFACE_HID, hids));
    int seremu = 0, boot = 0;
    for (const iface_member& m : hids) {
        // The closing '#' ends the id part of the path, so a match is exact. Adding up the results
        // counts matches: one for board 1 on mi_00 and one for board 2 on mi_02 make the 2
        // expected below.
        seremu += m.path.find("vid_16c0&pid_04d2&mi_00#") != std::string::npos;
        seremu += m.path.find("vid_16c0&pid_0484&mi_02#") != std::string::npos;
        boot += m.path.find("vid_16c0&pid_0478#") != std::string::npos;
        // Each HID interface's node lies in its board's subtree, below the USB device node.
        devnode up = m.node;
        std::string located;
        // Climbs until an id has the 17-character prefix and no further '&'. An interface node
        // such as USB\VID_16C0&PID_04D2&MI_00 is passed over because of the '&' before MI. An
        // instance part with an '&', as a board without a serial number gets, would be passed over
        // too. At the root devtree_parent fails, located stays empty and the check after the loop
        // reports it.
        while (located.empty() && devtree_parent(up, &up)) {
            char id[256];
            if (devtree_device_id(up, id, sizeof id) && std::strncmp(id, "USB\\VID_16C0&PID_", 17) == 0 &&
                std::strchr(id + 17, '&') == nullptr)
                located = location_of(up);
        }
        EXPECT_EQ(located.rfind("usb:0/140000/0/", 0), 0u) << m.path;
    }
    EXPECT_EQ(seremu, 2);
    EXPECT_EQ(boot, 1);

    iface_member disk = find_interface(DEVICE_IFACE_DISK, "usbstor");
    ASSERT_NE(disk.node, 0u);
    // Towards the root, the first id that starts with the board's ids is its storage interface.
    devnode up = 0;
    ASSERT_EQ(devtree_parent(disk.node, &up), 1);
    char id[1024];
    ASSERT_EQ(devtree_device_id_ex(up, id, sizeof id), 1);
    EXPECT_EQ(lowercase(id).rfind("usb\\vid_16c0&pid_0484&mi_00", 0), 0u) << id;

    iface_member boot_dev = find_interface(DEVICE_IFACE_USB_DEVICE, "pid_0478");
    // The bootloader names itself by the serial number in hexadecimal.
    EXPECT_NE(boot_dev.path.find("#0012d687#"), std::string::npos) << boot_dev.path;
    EXPECT_EQ(class_text(boot_dev.node), "{745A17A0-74D3-11D0-B6FE-00A0C90F57DA}");
}

// Every row breaks one kind of read, and the loop makes all four kinds of read each time,
// expecting failure just where the row says so. Three different faults share "location", since the
// location depends on the controller's class and on the addresses of the board and the anchor.
TEST_F(DeviceWorld, NodeFaultsMakeEachReadFailAlone)
{
    plug({"3", "pid=0x0483", "com=5"});
    iface_member dev = find_interface(DEVICE_IFACE_USB_DEVICE, "pid_0483");
    ASSERT_NE(dev.node, 0u);
    devnode com = 0;
    ASSERT_EQ(devtree_child(dev.node, &com), 1);
    unsigned short wide[64];
    unsigned value = 0, len;
    reg_key* key = nullptr;
    char text[256];
    unsigned size;

    struct {
        std::vector<std::string> fault;
        const char* broken;
    } cases[] = {
        {{"fault", "controller", "class"}, "location"},
        {{"fault", "3", "address"}, "location"},
        {{"fault", "anchor", "address"}, "location"},
        {{"fault", "3:com", "portname"}, "portname"},
        {{"fault", "3", "hwid"}, "hwid"},
        {{"fault", "3", "locinfo"}, "locinfo"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.broken);
        ASSERT_EQ(world.ask(c.fault), "ok");
        std::string b = c.broken;
        EXPECT_EQ(location_of(dev.node).empty(), b == "location");
        // Opening the key succeeds even under the portname fault; it is the value query that
        // fails.
        ASSERT_EQ(devtree_open_hardware_key(com, &key), 0);
        size = sizeof text;
        EXPECT_EQ(reg_query_string(key, "PortName", text, &size), b == "portname" ? 0 : 1);
        reg_close_key(key);
        device_list* list = device_interfaces_present(DEVICE_IFACE_USB_DEVICE);
        ASSERT_NE(list, nullptr);
        const char* path;
        devnode node;
        std::vector<char> buf(1024);
        for (int i = 0; device_list_interface(list, i); i++) {
            ASSERT_EQ(device_interface_detail(list, i, buf.data(), 1024, &path, &node, nullptr), 1);
            if (node != dev.node) continue;
            EXPECT_EQ(device_property(list, DEVICE_PROP_HARDWAREID, text, sizeof text), b == "hwid" ? 0 : 1);
            EXPECT_EQ(device_property(list, DEVICE_PROP_LOCATION_INFORMATION, text, sizeof text), b == "locinfo" ? 0 : 1);
        }
        device_list_close(list);
        // Cleared before the next row, or faults would pile up and a later row would see more than
        // one read fail.
        ASSERT_EQ(world.ask({"fault", "clear"}), "ok");
    }
    // An unreadable class is a non-zero CONFIGRET, which the dump prints.
    ASSERT_EQ(world.ask({"fault", "3", "class"}), "ok");
    len = sizeof wide;
    EXPECT_NE(devtree_get_property(dev.node, DEVTREE_PROP_CLASSGUID, wide, &len), 0);
    // The length is both input and output, so it is set again for the 4-byte address. The class
    // fault is still active here, yet the address reads as 3, the board's port.
    len = 4;
    EXPECT_EQ(devtree_get_property(dev.node, DEVTREE_PROP_ADDRESS, &value, &len), 0);
    EXPECT_EQ(value, 3u);
    // The root has no parent and no class.
    devnode root = dev.node, up;
    while (devtree_parent(root, &up)) root = up;
    // The climb stopped at the node for which devtree_parent failed, and that node is the root.
    EXPECT_EQ(class_text(root), "");
}

TEST_F(DeviceWorld, FailingEnumerationsAndHiddenEntryPoints)
{
    plug({"3", "pid=0x0486"});
    ASSERT_EQ(world.ask({"fault", "enum", "hid"}), "ok");
    EXPECT_EQ(device_interfaces_present(DEVICE_IFACE_HID), nullptr);
    device_list* usb = device_interfaces_present(DEVICE_IFACE_USB_DEVICE);
    EXPECT_NE(usb, nullptr) << "only the named class fails";
    device_list_close(usb);
    ASSERT_EQ(world.ask({"fault", "enum", "ports"}), "ok");
    // A failed enumeration is a null list, unlike an empty one, which is a valid list that still
    // has to be closed.
    EXPECT_EQ(devices_present(DEVICE_SETUP_PORTS), nullptr);

    devtree_binding b;
    devtree_bind(&b);
    // Five flags of 1 add up to 5, so nothing is hidden at the start. The binding is filled anew
    // after each hide below, as b holds the results of the last devtree_bind.
    EXPECT_EQ(b.cfgmgr32_loaded + b.get_property_found + b.open_key_found + b.ntdll_loaded + b.nt_query_key_found, 5);
    ASSERT_EQ(world.ask({"fault", "hide", "open_key,nt_query_key"}), "ok");
    devtree_bind(&b);
    EXPECT_EQ(b.cfgmgr32_loaded, 1);
    EXPECT_EQ(b.get_property_found, 1);
    EXPECT_EQ(b.open_key_found, 0);
    EXPECT_EQ(b.ntdll_loaded, 1);
    EXPECT_EQ(b.nt_query_key_found, 0);
    ASSERT_EQ(world.ask({"fault", "hide", "cfgmgr32"}), "ok");
    devtree_bind(&b);
    // Hiding the library also takes away get_property, which was not named itself, because its
    // functions are looked up in it.
    EXPECT_EQ(b.cfgmgr32_loaded + b.get_property_found + b.open_key_found, 0);
}

TEST(NoHost, EnumerationFindsNothingAndOpensFail)
{
    std::string dir = make_temp_dir("simpc-none");
    // This test does not use the DeviceWorld fixture, so it points QUIBEX_SIM itself at a socket
    // name in a fresh directory where nobody listens.
    setenv("QUIBEX_SIM", (dir + "/nobody.sock").c_str(), 1);
    std::vector<iface_member> all;
    for (int cls : {DEVICE_IFACE_USB_DEVICE, DEVICE_IFACE_HID, DEVICE_IFACE_DISK}) {
        // True with an empty result: having no host counts as finding nothing, not as a failed
        // enumeration.
        EXPECT_TRUE(list_interfaces(cls, all));
        EXPECT_TRUE(all.empty());
    }
    device_list* ports = devices_present(DEVICE_SETUP_PORTS);
    ASSERT_NE(ports, nullptr);
    devnode n;
    EXPECT_EQ(device_list_device(ports, 0, &n), 0);
    device_list_close(ports);
    EXPECT_EQ(device_open("COM3", 0, DEVICE_FLAG_OVERLAPPED), nullptr);
    EXPECT_EQ(os_last_error(), (unsigned)OS_ERROR_FILE_NOT_FOUND);
}

}  // namespace
