// quibex_reboot of the native build asking a board into its bootloader, by the 134-baud switch
// of its tty and by the feature report on its emulated-serial hidraw interface; the test plays
// the board (it leaves and its bootloader comes back at the same socket) and the stand-in Loader
// of this build, watching the bus through the same platform, sees it online and programs it.
#include "rig.h"

#include "../support/pty_line_rate.h"
#include "tests/support/child_process.h"
#include "tests/support/loadersim_child.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

using testbed::Board;

struct Reboot : testing::Test {
    rig r;
    loadersim_run loader;
    std::string dir = make_temp_dir("native-reboot");
    background_child tool;

    void start_loader()
    {
        write_file(dir + "/sketch.hex", ":0400000001020304F2\n:00000001FF\n");
        ASSERT_TRUE(loader.start({"--watch-boards", "--auto", "1", "--readable", "1", "--dir", dir + "/", "--file",
                                  "sketch.hex"}));
    }
    void start_tool(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv = {rig::bin("quibex_reboot")};
        argv.insert(argv.end(), args.begin(), args.end());
        ASSERT_TRUE(tool.start(argv, dir + "/out", dir + "/err"));
    }
    // The board restarts into its bootloader at the same socket.
    void reboot_board(const std::string& socket)
    {
        r.m.unplug(socket);
        r.plug(socket, Board{testbed::PID_BOOTLOADER, 0x0280, "12345670"});
    }
    // The tool ends by itself, successfully; the Loader saw the bootloader and wrote the image
    // to it: the one block (address 0, the four bytes, the rest 0xFF), then the end report.
    void expect_rebooted_and_programmed(const std::string& socket)
    {
        ASSERT_TRUE(wait_until([&] { return !tool.running(); }, 20000)) << read_file(dir + "/err");
        EXPECT_EQ(tool.stop(), 0) << read_file(dir + "/err");
        ASSERT_TRUE(loader.wait_for("programmed", 1, -1, 10000));
        auto events = loader.events();
        EXPECT_EQ(loader_texts(events, "board-online"), std::vector<std::string>{location_of(socket)});
        std::vector<std::string> got = r.serial_hid(socket).written();
        ASSERT_EQ(got.size(), 2u);
        std::string block = std::string("\0\0\0\0", 4) + "\x01\x02\x03\x04" + std::string(60, '\xff');
        EXPECT_TRUE(got[0].substr(0, block.size()) == block);
        EXPECT_EQ(got[1].substr(0, 4), std::string("\0\xff\xff\xff", 4));
    }
    void TearDown() override
    {
        if (HasFailure()) std::fprintf(stderr, "tool's stderr:\n%s\n", read_file(dir + "/err").c_str());
    }
};

// The firmware reboots when its line is switched to 134 baud. A switch and the rate put back
// follow each other too closely to sample from outside, so the board looks at its line when a
// request reaches it: the port runs at a rate without a Bxxx constant, so setting it back asks
// for the terminal's termios2 first, while the line still runs at the rate the tool switched to.
TEST_F(Reboot, ComBoardTakesTheBaudSwitchAndItsBootloaderIsProgrammed)
{
    r.plug("1", Board{testbed::PID_COM, 0x0280, "4000010"});
    int master = r.m.tty_master("1");
    ASSERT_EQ(pty_set_line_rate(master, 12345), 1);
    std::mutex lock;
    std::vector<unsigned> rates; // the line's rate at each request the board received
    bool closed = false;
    r.ttys.at("1")->on_request([&](unsigned long request) {
        std::lock_guard<std::mutex> g(lock);
        rates.push_back(pty_line_rate(master));
        if (request == TIOCNXCL) closed = true;
    });
    start_loader();
    start_tool({});
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> g(lock);
        return closed || !tool.running();
    }, 15000));
    {
        std::lock_guard<std::mutex> g(lock);
        EXPECT_NE(std::find(rates.begin(), rates.end(), 134u), rates.end()) << "never switched to 134 baud";
        EXPECT_EQ(rates.front(), 12345u);
    }
    EXPECT_EQ(pty_line_rate(master), 12345u) << "the rate was not put back";
    reboot_board("1");
    expect_rebooted_and_programmed("1");
    EXPECT_EQ(read_file(dir + "/err"), "");
}

TEST_F(Reboot, EmulatedSerialBoardTakesTheFeatureReportAndItsBootloaderIsProgrammed)
{
    r.m.plug_hub("2");
    r.plug("2.3", Board{testbed::PID_SEREMU, 0x0280, "4000020"});
    std::atomic<bool> asked{false};
    r.serial_hid("2.3").on_feature([&](const std::string&) {
        asked = true; // the handler thread must not block: the test's thread reboots the board
        return 0;
    });
    start_loader();
    start_tool({"-port=" + location_of("2.3")});
    ASSERT_TRUE(wait_until([&] { return asked.load() || !tool.running(); }, 15000));
    ASSERT_TRUE(asked);
    EXPECT_EQ(r.serial_hid("2.3").features(), std::vector<std::string>{std::string("\0\xa9\x45\xc2\x6b", 5)});
    // The keyboard interface heard nothing.
    EXPECT_TRUE(r.hids.at("2.3")->node(0).features().empty());
    reboot_board("2.3");
    expect_rebooted_and_programmed("2.3");
}

} // namespace
