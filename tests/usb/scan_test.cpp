// The scan on small simulated worlds: identities from paths and hardware ids, change tracking,
// removals before additions, newest first, and the nothing-new shortcut.
#include "platform/devtree.h"
#include "sim_world.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

using Scan = SimWorld;

// Formats a node number the way the expected log lines spell it, as eight uppercase hex digits
// padded with zeros: 26 becomes "0000001A".
std::string hex8(devnode n)
{
    char b[16];
    std::snprintf(b, sizeof b, "%08lX", (unsigned long)n);
    return b;
}

TEST_F(Scan, IdentityComesFromThePathAndTheFirstHardwareId)
{
    simpc({"plug", "3", "pid=0x0483", "ver=0x0280", "serial=1234560", "com=7"});
    update_usb_device(0);
    // ASSERT rather than EXPECT, because the next line indexes hook_calls[0] and reads through its
    // record.
    ASSERT_EQ(calls(), (std::vector<std::string>{"add usb:0/140000/0/3 COM7"}));
    usb_device* r = hook_calls[0].rec;
    EXPECT_EQ(r->vid, 0x16C0);
    EXPECT_EQ(r->pid, 0x0483);
    EXPECT_EQ(r->ver, 0x0280);
    EXPECT_EQ(r->board_code, 37);
    EXPECT_STREQ(r->serial, "1234560");
    // The number is expected to be a tenth of the text: "1234560" gives 123456.
    EXPECT_EQ(r->serial_number, 123456u);
    EXPECT_STREQ(r->location_info, "Port_#0003.Hub_#0001");
    EXPECT_STREQ(r->dev_path, "\\\\?\\usb#vid_16c0&pid_0483#1234560#{a5dcbf10-6530-11d2-901f-00c04fb951ed}");
    devnode dev = node_with("USB\\VID_16C0&PID_0483\\1234560");
    EXPECT_EQ(r->devinst, dev);
    EXPECT_EQ(r->devinst_count, 2);  // the device and its COM port node
    // The whole log is compared, so an extra, missing or reordered line fails the test. SetUp has
    // cleared the log, hence it holds the lines of this one scan.
    EXPECT_EQ(log_lines(), (std::vector<std::string>{
        "found_usb_device, id=" + std::string(r->dev_path) + "\n",
        "found_usb_device, loc=usb:0/140000/0/3    Port_#0003.Hub_#0001\n",
        "found_usb_device, hwid=USB\\VID_16C0&PID_0483&REV_0280\n",
        "found_usb_device, devinst=" + hex8(dev) + "\n",
        "add: loc=usb:0/140000/0/3, class=USB, vid=16C0, pid=0483, ver=0280, serial=1234560, dev=" +
            std::string(r->dev_path) + "\n",
        "  comport_from_devinst_list attempt\n",
        "  found Ports in classguid_list at index=1\n",
        "  port COM7 found from devnode\n",
        "found_usb_device complete\n",
    }));
}

// Three devices go through one scan: a made-up instance id must yield an empty text and number 0,
// an overlong serial must be cut, and a '#' must end the text early.
TEST_F(Scan, SerialTexts)
{
    const std::string s70(70, 'a');
    simpc({"plug", "1", "pid=0x0483", "serial=none"});      // an instance id Windows makes up
    simpc({"plug", "2", "pid=0x0483", "serial=" + s70});
    simpc({"plug", "3", "pid=0x0483", "serial=12ab#"});      // stops at the next '#'
    update_usb_device(0);
    usb_device* none = record_at("usb:0/140000/0/1");
    usb_device* long_one = record_at("usb:0/140000/0/2");
    ASSERT_TRUE(none && long_one);
    EXPECT_STREQ(none->serial, "");
    EXPECT_EQ(none->serial_number, 0u);
    // Of the 70 characters 63 are kept, so the cut text is compared with the first 63 of the
    // original.
    EXPECT_EQ(std::string(long_one->serial), s70.substr(0, 63));
    usb_device* hashed = record_at("usb:0/140000/0/3");
    ASSERT_TRUE(hashed);
    EXPECT_STREQ(hashed->serial, "12ab");
}

TEST_F(Scan, PathsOfAtMost200CharactersAreRecorded)
{
    // "\\?\usb#vid_16c0&pid_0483#" + serial + "#{...}" is 65 characters beside the serial.
    simpc({"plug", "1", "pid=0x0483", "serial=" + std::string(135, '1')});
    // One character past the limit: 65 + 135 = 200 is recorded, while 65 + 136 = 201 must give
    // neither a hook call nor a "found_usb_device, id=" line.
    simpc({"plug", "2", "pid=0x0483", "serial=" + std::string(136, '2')});
    update_usb_device(0);
    ASSERT_EQ(hook_calls.size(), 1u);
    EXPECT_EQ(std::strlen(hook_calls[0].rec->dev_path), 200u);
    EXPECT_EQ(hook_calls[0].loc, "usb:0/140000/0/1");
    EXPECT_EQ(log_lines_starting("found_usb_device, id=").size(), 1u);
}

// The order of the hook calls is checked over two scans, first with additions alone and then with
// a removal and two additions falling into the same scan.
TEST_F(Scan, NewestFirstAndRemovalsBeforeAdditions)
{
    simpc({"plug", "1", "pid=0x0483", "com=3"});
    simpc({"plug", "2", "pid=0x0483", "com=4"});
    update_usb_device(0);
    // Enumerated 1 then 2, so announced 2 then 1.
    EXPECT_EQ(calls(), (std::vector<std::string>{"add usb:0/140000/0/2 COM4", "add usb:0/140000/0/1 COM3"}));

    // A reboot into the bootloader is a new device at the same location; another board
    // arriving in the same scan is announced first, being newer.
    usb_device* old = record_at("usb:0/140000/0/1");
    // The second scan is judged by itself. The pointer in old is kept for comparing addresses and
    // is not read after the removal.
    hook_calls.clear();
    simpc({"reboot", "1"});
    // Without this wait the scan could run while the board is between its two identities, and the
    // expected addition at location 1 would be missing.
    simpc({"wait", "bootloader", "1"});
    simpc({"plug", "4", "pid=0x0483", "com=5"});
    update_usb_device(0);
    ASSERT_EQ(calls(), (std::vector<std::string>{"remove usb:0/140000/0/1", "add usb:0/140000/0/4 COM5",
                                                "add usb:0/140000/0/1 [no_device]"}));
    // The removal hook must receive the very record that was announced earlier, so that a program
    // can match it by pointer. The bootloader then gets a different record although its location
    // is the same.
    EXPECT_EQ(hook_calls[0].rec, old);
    EXPECT_NE(hook_calls[2].rec, old);
    EXPECT_EQ(hook_calls[2].rec->pid, 0x0478);
    EXPECT_EQ(log_count_of("remove: loc=usb:0/140000/0/1\n"), 1);
}

// All three boards get a port in the first scan, which is the condition for the shortcut in the
// second. The companion test below covers a record that has none.
TEST_F(Scan, NothingNewSkipsTheHidAndPortsPassesAndCallsNoHook)
{
    // Argument 1 lets the scan open a bootloader, and so give it a port. SetUp has called the same
    // function with 0, under which the next test expects no opening.
    usb_registry_init(1);
    simpc({"plug", "1", "pid=0x0486"});                          // emulated serial over HID
    simpc({"plug", "2", "pid=0x0478", "ver=0x0100", "code=36"});  // a bootloader, opened once
    simpc({"plug", "3", "pid=0x0483", "com=9"});
    update_usb_device(0);
    ASSERT_EQ(hook_calls.size(), 3u);
    EXPECT_EQ(effects("what=open").size(), 1u);

    // Moves the transcript mark as well as clearing log and hook calls, so the open counted in the
    // first scan cannot show up in the second.
    reset_observations();
    update_usb_device(0);
    EXPECT_TRUE(hook_calls.empty());
    EXPECT_EQ(log_lines(), std::vector<std::string>{"nothing new, skipping HID & Ports enum\n"});
    EXPECT_TRUE(effects("what=open").empty());
}

// With opening switched off the bootloader stays at "[no_device]". The second scan must therefore
// still run the HID pass, visible as one "hid, found devinst=" line, yet stay silent towards the
// program because nothing was found.
TEST_F(Scan, ARecordWithoutPortKeepsThePassesRunningAndIsAnnouncedOnlyWhenFound)
{
    simpc({"plug", "1", "pid=0x0478", "ver=0x0100", "code=36"});  // flag clear: never opened
    update_usb_device(0);
    ASSERT_EQ(calls(), std::vector<std::string>{"add usb:0/140000/0/1 [no_device]"});
    reset_observations();
    update_usb_device(0);
    EXPECT_TRUE(hook_calls.empty());
    EXPECT_EQ(log_count_of("nothing new, skipping HID & Ports enum\n"), 0);
    EXPECT_EQ(log_lines_starting("hid, found devinst=").size(), 1u);
}

// A board whose COM port node appears after its USB node.
void late_com_port(SimWorld& w, int verbose)
{
    // The 300 delay keeps the COM node out of the tree during the first scan, so the board is
    // announced without a port and with a node list of one.
    w.simpc({"plug", "1", "pid=0x0483", "com=6", "com_delay=300"});
    update_usb_device(0);
    ASSERT_EQ(w.calls(), std::vector<std::string>{"add usb:0/140000/0/1 [no_device]"});
    usb_device* first = hook_calls[0].rec;
    // Polls the tree until the COM node is really there instead of sleeping for a fixed time. The
    // second scan is then certain to see the longer list.
    ASSERT_TRUE(wait_until([&] { return w.node_with("PortName=COM6") != 0; }, 5000));
    w.reset_observations();
    // Raised after the first scan, so the verbose lines in the log come from the second one.
    // TearDown puts the value back to 0.
    log_verbose = verbose;
    update_usb_device(0);
    // Announced again, the same record, without a removal.
    ASSERT_EQ(w.calls(), std::vector<std::string>{"add usb:0/140000/0/1 COM6"});
    EXPECT_EQ(hook_calls[0].rec, first);
    EXPECT_EQ(log_count_of("  port COM6 found from devnode\n"), 1);
}

// With verbose off, the change is reported in a single line holding both counts: the USB node
// alone is 1, and with its COM node 2.
TEST_F(Scan, ALateComPortIsFoundThroughTheLongerNodeList)
{
    late_com_port(*this, 0);
    EXPECT_EQ(log_count_of("update_usb_device, devinst list change, old had 1, new has 2\n"), 1);
}

TEST_F(Scan, ANodeListChangeIsListedInFullWhenVerbose)
{
    // Verbose logging also writes to stderr. Capturing keeps it out of the test's own output, and
    // the check then reads the log lines instead.
    testing::internal::CaptureStderr();
    late_com_port(*this, 1);
    testing::internal::GetCapturedStderr();
    // The backslash after the product id matters: the COM node's id continues with "&MI_00" there,
    // so the search cannot pick it by mistake.
    devnode dev = node_with("USB\\VID_16C0&PID_0483\\");
    devnode com = node_with("PortName=COM6");
    std::vector<std::string> lines = log_lines();
    auto at = std::find(lines.begin(), lines.end(), "update_usb_device, devinst list change\n");
    ASSERT_NE(at, lines.end());
    // Guarantees the header and six lines after it, which makes the range at + 1 to at + 7 valid.
    ASSERT_GE(lines.end() - at, 7);
    EXPECT_EQ(std::vector<std::string>(at + 1, at + 7), (std::vector<std::string>{
        "  old count: 1\n",
        "    " + hex8(dev) + "  USB\n",
        "  new count: 2\n",
        "    " + hex8(dev) + "  USB\n",
        "    " + hex8(com) + "  Ports\n",
        "  comport_from_devinst_list attempt\n",
    }));
}

// A shrinking node list must cause a fresh announcement with the old port, without a new search
// for the HID interface.
TEST_F(Scan, AKnownRecordWithAPortKeepsItWhenItsNodeListChanges)
{
    simpc({"plug", "1", "pid=0x0484"});  // emulated serial on interface 2, and a USB disk
    update_usb_device(0);
    ASSERT_EQ(hook_calls.size(), 1u);
    std::string port = hook_calls[0].port;
    int count = hook_calls[0].rec->devinst_count;
    ASSERT_NE(port.find("&mi_02"), std::string::npos);
    // The disk's safe removal takes its node out of the record's subtree.
    ASSERT_EQ(devtree_request_eject(node_with("USBSTOR\\DISK")), 1);
    reset_observations();
    update_usb_device(0);
    EXPECT_EQ(calls(), std::vector<std::string>{"add usb:0/140000/0/1 " + port});
    // Exactly one node leaves the subtree, so the new count is the old one less 1.
    EXPECT_EQ(log_count_of("update_usb_device, devinst list change, old had " + std::to_string(count) +
                           ", new has " + std::to_string(count - 1) + "\n"), 1);
    EXPECT_EQ(log_count_of("hiddev_from_devinst_list: iface=2\n"), 0);  // not looked for again
}

TEST_F(Scan, TheVerboseDumpShowsTheNewDevicesSubtree)
{
    log_verbose = 1;
    simpc({"plug", "2", "pid=0x0483", "serial=1000010", "com=4"});
    testing::internal::CaptureStderr();
    update_usb_device(0);
    std::string err = testing::internal::GetCapturedStderr();
    devnode dev = node_with("USB\\VID_16C0&PID_0483\\1000010");
    devnode com = node_with("PortName=COM4");
    // Depth shows as indentation: six spaces before the device itself, eight before its COM node.
    // The port name appears on the node that has one.
    EXPECT_NE(err.find("      " + hex8(dev) + ", class=USB, id=USB\\VID_16C0&PID_0483\\1000010\n"), std::string::npos) << err;
    EXPECT_NE(err.find("        " + hex8(com) + ", class=Ports, portname=COM4, id=USB\\VID_16C0&PID_0483&MI_00\\"),
              std::string::npos) << err;
}

// No reset takes place between the three scans, so the final list covers them all. Board 1 appears
// in it once, which shows that the later arrival and removal of board 2 did not announce it again.
TEST_F(Scan, AKnownRecordKeepsItsPlaceAndPointerAcrossScans)
{
    simpc({"plug", "1", "pid=0x0483", "com=3"});
    update_usb_device(0);
    usb_device* r = record_at("usb:0/140000/0/1");
    simpc({"plug", "2", "pid=0x0483", "com=4"});
    update_usb_device(0);
    simpc({"unplug", "2"});
    update_usb_device(0);
    EXPECT_EQ(record_at("usb:0/140000/0/1"), r);
    EXPECT_EQ(calls(), (std::vector<std::string>{"add usb:0/140000/0/1 COM3", "add usb:0/140000/0/2 COM4",
                                                "remove usb:0/140000/0/2"}));
}

// While the ids cannot be read, the device must leave no record and no log line. Otherwise the
// scan after the fault would treat it as known and never announce it.
TEST_F(Scan, UnreadableHardwareIdsLeaveTheDeviceForTheNextScan)
{
    simpc({"plug", "1", "pid=0x0483", "com=3"});
    simpc({"fault", "1", "hwid"});
    update_usb_device(0);
    EXPECT_TRUE(hook_calls.empty());
    EXPECT_TRUE(log_lines_starting("found_usb_device").empty());
    simpc({"fault", "clear"});
    update_usb_device(0);
    EXPECT_EQ(calls(), std::vector<std::string>{"add usb:0/140000/0/1 COM3"});
}

// An enumeration that fails counts as one that finds nothing. Both boards are reported as removed,
// newest first, and the empty list is a null pointer.
TEST_F(Scan, AFailedEnumerationRemovesEveryRecord)
{
    simpc({"plug", "1", "pid=0x0483", "com=3"});
    simpc({"plug", "2", "pid=0x0486"});
    update_usb_device(0);
    hook_calls.clear();
    simpc({"fault", "enum", "usb"});
    update_usb_device(0);
    EXPECT_EQ(calls(), (std::vector<std::string>{"remove usb:0/140000/0/2", "remove usb:0/140000/0/1"}));
    EXPECT_EQ(usb_registry_records(), nullptr);
}

}  // namespace
