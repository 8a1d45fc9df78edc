// How a record gets its port: the emulated-serial HID interface from its node list, the COM
// port from its node list or the Ports pass, and the HID pass that opens interfaces.
#include "sim_world.h"
#include "usb/port_assoc.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

using PortAssoc = SimWorld;

std::string hex8(devnode n)
{
    char b[16];
    std::snprintf(b, sizeof b, "%08lX", (unsigned long)n);
    return b;
}

// The path of the first HID interface whose tree line holds text.
std::string hid_path(SimWorld& w, const std::string& text)
{
    for (const std::string& l : w.tree())
        if (l.find(text) != std::string::npos && l.find("iface=\\\\?\\hid#") != std::string::npos)
            return l.substr(l.find("iface=") + 6);
    return "";
}

TEST_F(PortAssoc, AnEmulatedSerialInterfaceIsFoundByItsPathWithoutOpeningIt)
{
    simpc({"plug", "1", "pid=0x04D2"});  // interface 0
    update_usb_device(0);
    std::string path = hid_path(*this, "&MI_00\\");
    ASSERT_NE(path.find("&mi_00"), std::string::npos);
    ASSERT_EQ(calls(), std::vector<std::string>{"add usb:0/140000/0/1 " + path});
    usb_device* r = hook_calls[0].rec;
    EXPECT_EQ(r->usage_page, 0xFFC9);
    EXPECT_EQ(r->usage, 4);
    EXPECT_EQ(log_count_of("hiddev_from_devinst_list: iface=0\n"), 1);
    EXPECT_EQ(log_count_of("  " + hex8(node_with("HID\\VID_16C0&PID_04D2&MI_00")) + ": path=" + path + "\n"), 1);
    EXPECT_TRUE(effects("what=open").empty());
}

TEST_F(PortAssoc, OfTwoCollectionsOfTheSerialInterfaceTheLastEnumeratedStays)
{
    simpc({"plug", "1", "pid=0x0486", "collections=2"});  // interface 1, two top-level collections
    update_usb_device(0);
    std::string first = hid_path(*this, "&MI_01\\8&"), last;
    for (const std::string& l : tree())
        if (l.find("&mi_01&col02#") != std::string::npos) last = l.substr(l.find("iface=") + 6);
    ASSERT_NE(first.find("&mi_01&col01#"), std::string::npos);
    ASSERT_FALSE(last.empty());
    EXPECT_EQ(calls(), std::vector<std::string>{"add usb:0/140000/0/1 " + last});
    EXPECT_EQ(log_lines_starting("  ").size(), 2u);  // both matched, in order
    EXPECT_NE(log_lines_starting("  ")[0].find(first), std::string::npos);
}

TEST_F(PortAssoc, TheBootloaderIsOpenedForItsBoardCodeOnlyWhenAsked)
{
    struct row { int flag; const char* ver; int opens; int code; bool has_port; };
    const row rows[] = {
        {1, "0x0100", 1, 36, true},   // board code from the HID usage
        {0, "0x0100", 0, 0, false},   // never opened
        {1, "0x0279", 0, 36, false},  // already has its code from the release number
    };
    for (const row& r : rows) {
        simpc_quiet({"unplug", "1"});
        usb_registry_init(r.flag);
        update_usb_device(0);
        reset_observations();
        simpc({"plug", "1", "pid=0x0478", std::string("ver=") + r.ver, "code=36"});
        update_usb_device(0);
        std::string path = hid_path(*this, "HID\\VID_16C0&PID_0478\\");
        ASSERT_EQ(hook_calls.size(), 1u) << r.flag << r.ver;
        usb_device* rec = hook_calls[0].rec;
        EXPECT_EQ((int)effects("what=open").size(), r.opens) << r.flag << r.ver;
        EXPECT_EQ(rec->board_code, r.code) << r.flag << r.ver;
        EXPECT_EQ(hook_calls[0].port, r.has_port ? path : "[no_device]") << r.flag << r.ver;
        if (r.has_port) {
            EXPECT_EQ(rec->usage_page, 0xFF9C);
            EXPECT_EQ(rec->usage, 0x24);
            std::vector<std::string> lines = log_lines();
            auto at = std::find(lines.begin(), lines.end(), "hid,  opened handle\n");
            ASSERT_GE(lines.end() - at, 4);
            EXPECT_EQ(std::vector<std::string>(at + 1, at + 4), (std::vector<std::string>{
                " devinst=" + hex8(node_with("HID\\VID_16C0&PID_0478\\")) + ", location=usb:0/140000/0/1\n",
                " vid=16C0, pid=0478, ver=0100, usepage=FF9C, use=0024\n",
                " devpath=" + path + "\n",
            }));
            // Opened and closed again within the pass.
            EXPECT_EQ(effects("what=close").size(), 1u);
        }
    }
}

TEST_F(PortAssoc, AComPortNameRewrittenByAHookIsFoundAgainByThePortsPass)
{
    on_usb_add = [](usb_device* rec) {
        if (std::strncmp(rec->port, "COM", 3) == 0) {
            std::string name = "\\\\.\\" + std::string(rec->port);
            std::strcpy(rec->port, name.c_str());
        }
    };
    simpc({"plug", "1", "pid=0x0483", "com=7"});
    update_usb_device(0);
    ASSERT_STREQ(hook_calls[0].rec->port, "\\\\.\\COM7");
    // Nothing new: the rewritten text stays.
    update_usb_device(0);
    EXPECT_EQ(hook_calls.size(), 1u);

    // A scan that runs the Ports pass reads the plain name again and announces the record.
    reset_observations();
    simpc({"plug", "2", "pid=0x0483", "com=8"});
    update_usb_device(0);
    EXPECT_EQ(calls(), (std::vector<std::string>{"add usb:0/140000/0/2 COM8", "add usb:0/140000/0/1 COM7"}));
    EXPECT_EQ(log_lines_starting("found new COM port, devinst=").size(), 1u);
    EXPECT_EQ(log_count_of("found new COM port, devinst=" + hex8(node_with("PortName=COM7")) + "\n"), 1);
    EXPECT_EQ(log_count_of("  portname=COM7\n"), 1);
}

TEST_F(PortAssoc, TheHidPassOpensInterfacesOfRecordsWithoutPortEveryScan)
{
    // Serial+Keyboard+Mouse+Joystick: a COM port (late here) and a keyboard interface 2.
    simpc({"plug", "1", "pid=0x0487", "com=5", "com_delay=60000"});
    update_usb_device(0);
    ASSERT_EQ(calls(), std::vector<std::string>{"add usb:0/140000/0/1 [no_device]"});
    std::string path = hid_path(*this, "&MI_02\\");
    // Its attributes name a personality without an emulated-serial interface: closed again,
    // nothing accepted.
    EXPECT_EQ(log_count_of("hid, path=" + path + "\n"), 1);
    EXPECT_EQ(log_count_of("hid,  opened handle\n"), 1);
    EXPECT_TRUE(log_lines_starting(" devinst=").empty());
    EXPECT_EQ(effects("what=open").size(), 1u);
    EXPECT_EQ(effects("what=close").size(), 1u);

    // Still without a port, so the next scan tries again; a refused open costs one line.
    reset_observations();
    simpc({"fault", "1:mi_02", "open", "5"});
    update_usb_device(0);
    EXPECT_TRUE(hook_calls.empty());
    EXPECT_EQ(log_lines_starting("hid,  can't open: "),
              std::vector<std::string>{"hid,  can't open: Access is denied.\r\n\n"});
    EXPECT_EQ(log_count_of("hid,  opened handle\n"), 0);

    // A code the system has no text for shows no text, not the previous failure's.
    reset_observations();
    simpc({"fault", "clear"});
    simpc({"fault", "1:mi_02", "open", "4660"});
    update_usb_device(0);
    EXPECT_EQ(log_lines_starting("hid,  can't open: "), std::vector<std::string>{"hid,  can't open: \n"});
}

TEST_F(PortAssoc, WithoutTheKeyEntryPointTheNodeListsGiveNoComPort)
{
    simpc({"fault", "hide", "open_key"});
    usb_registry_init(0);
    simpc({"plug", "1", "pid=0x0483", "com=3"});
    update_usb_device(0);
    EXPECT_EQ(calls(), std::vector<std::string>{"add usb:0/140000/0/1 COM3"});
    EXPECT_EQ(log_count_of("  comport_from_devinst_list attempt\n"), 0);
    EXPECT_EQ(log_count_of("  portname=COM3\n"), 1);  // the Ports pass
}

TEST_F(PortAssoc, AnUnreadablePortNameLeavesTheRecordWithoutPort)
{
    simpc({"plug", "1", "pid=0x0483", "com=3"});
    simpc({"fault", "1:com", "portname"});
    update_usb_device(0);
    EXPECT_EQ(calls(), std::vector<std::string>{"add usb:0/140000/0/1 [no_device]"});
    EXPECT_EQ(log_count_of("  found Ports in classguid_list at index=1\n"), 1);
    reset_observations();
    simpc({"fault", "clear"});
    update_usb_device(0);
    EXPECT_EQ(calls(), std::vector<std::string>{"add usb:0/140000/0/1 COM3"});
}

}  // namespace
