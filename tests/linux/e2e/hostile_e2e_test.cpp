// The native programs when the machine misbehaves: a board's node that goes dead under the open
// descriptor before any remove event (a tty hung up, a hidraw node failing every transfer)
// leaves the serial monitor asleep, its log bounded, until the board is really gone; sysfs with
// missing and garbage attributes and a hub chain as deep as sysfs paths allow is listed right.
#include "board_end.h"

#include "tests/serialmon/monitor_child.h"
#include "tests/support/child_process.h"
#include "tests/support/json_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <unistd.h>

namespace {

using testbed::Board;

struct Dead : testing::TestWithParam<Personality> {};

TEST_P(Dead, ANodeDeadUnderTheOpenPortNeitherSpinsNorFillsTheLog)
{
    rig r;
    r.plug("1", GetParam().board);
    std::string dir = make_temp_dir("native-vanish"), err_path = dir + "/err";
    monitor_child mon;
    ASSERT_TRUE(mon.start({rig::bin("quibex_serialmon"), "-v", location_of("1")}, {}, err_path));
    ASSERT_TRUE(wait_until([&] { return read_file(err_path).find("Opened ") != std::string::npos; }, 10000));
    ASSERT_TRUE(mon.send("x"));
    board_end board(r, "1");
    ASSERT_TRUE(board.wait_got(1));

    // The line dies; sysfs and the udev monitor say nothing yet.
    if (board.is_tty()) {
        int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
        ASSERT_GE(null_fd, 0);
        ASSERT_GE(dup2(null_fd, r.m.tty_master("1")), 0); // the pty master closed: a hang-up
        close(null_fd);
    } else {
        r.serial_hid("1").gone(); // reads fail with EIO, writes with ENODEV; the node polls readable
    }
    ASSERT_TRUE(mon.send("to a dead line"));
    long cpu0 = process_cpu_ms(mon.pid());
    size_t lines0 = lines_of(read_file(err_path)).size();
    pause_ms(2000); // a spinning relay would burn this whole time
    long cpu = process_cpu_ms(mon.pid()) - cpu0;
    size_t lines = lines_of(read_file(err_path)).size() - lines0;
    EXPECT_TRUE(mon.running());
    EXPECT_LT(cpu, 400) << "CPU ms in 2 s after the line died";
    EXPECT_LT(lines, 40u) << read_file(err_path);
    if (!board.is_tty()) {
        EXPECT_LT(r.serial_hid("1").reads(), 200u);
    }
}

INSTANTIATE_TEST_SUITE_P(Native, Dead, testing::ValuesIn(serial_personalities), personality_name());

// Beside the garbage, a board behind a hub chain as deep as sysfs paths allow (a location
// cannot outgrow its buffer before a path outgrows PATH_MAX) and one on a root port: both are
// listed once at their locations, the devices without ids not at all, and the list ends.
TEST(HostileSysfs, PortListShowsTheRealBoardsOnlyAndEnds)
{
    rig r;
    const std::string hub = "/devices/pci0000:00/0000:00:14.0/usb1";
    ASSERT_TRUE(r.m.add_records(
        "P: " + hub + "/1-5\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n\n" // no attributes
        "P: " + hub + "/1-6\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nA: idVendor=16c0zz\n"
        "A: idProduct=\nA: bcdDevice=xyz\nA: bNumInterfaces=many\nA: serial=a b,c\n\n"
        "P: " + hub + "/1-6/1-6:1.0\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nA: bInterfaceNumber=\n"
        "A: bInterfaceClass=zz\n\n"
        "P: " + hub + "/1-x.y\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nA: idVendor=16c0\n"
        "A: idProduct=0483\nA: bcdDevice=0280\nA: serial=4000099\n\n"));
    std::string socket = "1", deep = location_of("1");
    for (int i = 1; i < 40; i++) {
        r.m.plug_hub(socket, 15);
        socket += ".15";
        deep += "/F"; // a location's port numbers are hex, as a bus address is
    }
    r.plug(socket, Board{testbed::PID_SEREMU, 0x0280, "4000020"});
    r.plug("2", Board{testbed::PID_COM, 0x0280, "4000010"});
    ASSERT_GT(r.m.syspath(socket).size(), 2000u);

    child_result list = run_child({rig::bin("quibex_ports"), "-L"}, "", 20000);
    ASSERT_EQ(list.exit_status, 0) << list.err;
    EXPECT_LT(list.cpu_ms, 5000);
    // The board whose name gives no port has its ids: it is listed, without a location.
    std::vector<std::string> lines = lines_of(list.out);
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"Port_#0002.Hub_#0001 /dev/ttyACM0 (Quibex Willow) Serial",
                                               "Port_#0015.Hub_#0040 /dev/hidraw1 (Quibex Willow) RawHID",
                                               "USB_Device [no_device] (Quibex Willow) Serial"}))
        << list.out;

    background_child ports;
    std::string dir = make_temp_dir("native-hostile"), out = dir + "/out";
    ASSERT_TRUE(ports.start({rig::bin("quibex_ports"), "-J2"}, out, dir + "/err"));
    auto documents = [&] {
        std::vector<json_value> d;
        std::string error;
        json_parse_stream(read_file(out), &d, &error); // a document half written is left out
        return d;
    };
    ASSERT_TRUE(wait_until([&] { return documents().size() >= 3; }, 10000));
    pause_ms(300); // nothing more comes for the garbage
    std::vector<json_value> docs = documents();
    ASSERT_EQ(docs.size(), 3u) << read_file(out);
    std::vector<std::string> at;
    for (const json_value& d : docs) at.push_back(d.str({"port", "address"}));
    std::sort(at.begin(), at.end());
    EXPECT_EQ(std::vector<std::string>(at.end() - 2, at.end()),
              (std::vector<std::string>{deep, location_of("2")}))
        << read_file(out);
}

} // namespace
