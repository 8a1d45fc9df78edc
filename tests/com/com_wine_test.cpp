// The Windows build's COM-port code under Wine, on a port the test maps to a pseudo-terminal:
// $WINEPREFIX/dosdevices/com5 -> /dev/pts/N in the test's own prefix, the master held here as
// the board's end (raw, as a USB serial device has no line discipline). com_probe (built with
// the Windows build) runs one scenario each and reports what it saw; this side acts on the
// master at each of its "wait" lines and checks both ends. The wineserver is started here
// with its output thrown away: it dumps its object table whenever a master closes.
//
// Needs QUIBEX_WINDOWS_BIN and QUIBEX_WINE_TEMPLATE, as the other Wine tests do.
#include "tests/serialmon/monitor_child.h"
#include "tests/support/child_process.h"
#include "tests/support/wine_sandbox.h"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <memory>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (unsigned char c : bytes) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

// The probe's write pattern.
std::string pattern(size_t n)
{
    std::string s(n, 0);
    for (size_t i = 0; i < n; ++i) s[i] = (char)(unsigned char)(i * 7 + i / 251);
    return s;
}

struct ComPortWine : ::testing::Test {
    wine_sandbox wine;
    background_child server;
    int master = -1, slave = -1;
    std::string slave_name;
    std::unique_ptr<monitor_child> probe;
    size_t seen = 0;  // how much of the probe's stdout the line reader has passed

    void SetUp() override
    {
        std::string why = wine.prepare("com_probe.exe");
        if (!why.empty() && wine.skip()) GTEST_SKIP() << why;
        ASSERT_EQ(why, "");
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        slave_name = ptsname(master);
        // Held open by the test, so that bytes the probe leaves behind stay readable here.
        slave = open(slave_name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(slave, 0);
        termios t;
        ASSERT_EQ(tcgetattr(slave, &t), 0);
        cfmakeraw(&t);
        ASSERT_EQ(tcsetattr(slave, TCSANOW, &t), 0);
        std::filesystem::create_symlink(slave_name, wine.prefix() + "/dosdevices/com5");
        // Up before the first probe, which would otherwise start one with its own output: the
        // server's first process returns once the server is ready, leaving it in the background.
        ASSERT_TRUE(server.start({"/usr/bin/wineserver", "-p"}, "", "", wine.env()));
        ASSERT_TRUE(wait_until([&] { return !server.running(); }, 60000));
    }
    void TearDown() override
    {
        probe.reset();
        if (master >= 0) close(master);
        if (slave >= 0) close(slave);
    }

    void start(const std::vector<std::string>& args, bool read_stdout = true)
    {
        probe = std::make_unique<monitor_child>();
        seen = 0;
        ASSERT_TRUE(probe->start(wine.argv("com_probe.exe", args), wine.env(), wine.work_dir() + "/err.txt", read_stdout));
    }
    // The rest of the probe's next line that starts with key and a space; "?" on time-out.
    std::string line(const std::string& key, int timeout_ms = 60000)
    {
        std::string found = "?";
        wait_until([&] {
            std::string out = probe->out();
            for (size_t end; (end = out.find('\n', seen)) != std::string::npos;) {
                std::string l = out.substr(seen, end - seen);
                seen = end + 1;
                if (!l.empty() && l.back() == '\r') l.pop_back();
                if (l.compare(0, key.size() + 1, key + " ") == 0) {
                    found = l.substr(key.size() + 1);
                    return true;
                }
                if (l == key) {
                    found = "";
                    return true;
                }
            }
            return false;
        }, timeout_ms);
        return found;
    }
    // At the probe's "wait <tag>": act, then let it go on.
    template <class Act> void at_wait(const std::string& tag, Act act)
    {
        ASSERT_EQ(line("wait"), tag) << probe->out();
        act();
        ASSERT_TRUE(probe->send("go\n"));
    }
    void finish() { EXPECT_EQ(probe->wait_exit(60000), 0) << probe->out(); }
    // How often text stands in the probe's standard error so far.
    static int times_logged(const std::string& err_path, const std::string& text)
    {
        std::string err = read_file(err_path);
        int n = 0;
        for (size_t at = 0; (at = err.find(text, at)) != std::string::npos; at += text.size()) ++n;
        return n;
    }
    // Ends the probe's monitor as a program ends (not killed, so that what it ran is counted).
    void end_monitor()
    {
        write_file(wine.work_dir() + "/quit", "");
        EXPECT_EQ(probe->wait_exit(60000), 0);
    }

    speed_t master_speed()
    {
        termios t;
        return tcgetattr(master, &t) == 0 ? cfgetospeed(&t) : (speed_t)-1;
    }
    // In packet mode: the status byte of the master's next packet, 0 when none is waiting.
    int packet_status()
    {
        pollfd p{master, POLLIN, 0};
        unsigned char c[64];
        if (poll(&p, 1, 0) <= 0 || read(master, c, sizeof c) <= 0) return 0;
        return c[0];
    }
    void write_master(const std::string& bytes) { ASSERT_EQ(write(master, bytes.data(), bytes.size()), (ssize_t)bytes.size()); }
    // What the master reads until n bytes came or nothing more came for quiet_ms.
    std::string read_master(size_t n, int quiet_ms = 10000)
    {
        std::string got;
        char buf[65536];
        while (got.size() < n) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, quiet_ms) <= 0) break;
            ssize_t r = read(master, buf, sizeof buf);
            if (r <= 0) break;
            got.append(buf, (size_t)r);
        }
        return got;
    }
};

TEST_F(ComPortWine, ConfigurationIsReadAndWrittenBackAndThe134BaudSwitchIsSeenOnTheLineAndUndone)
{
    speed_t before = master_speed();
    start({"config", "COM5"});
    EXPECT_EQ(line("default"), "1 size=52 baud=9600 bits=8 parity=0 stop=0 binary=1 dtr=0 rts=0");
    EXPECT_EQ(line("set_default"), "1");
    EXPECT_EQ(line("open"), "1");
    // The current configuration is the line's own.
    std::string current = line("current");
    EXPECT_EQ(current.substr(0, 10), "1 size=52 ") << current;
    EXPECT_NE(current.find(" bits=8 parity=0 stop=0 binary=1 "), std::string::npos) << current;
    EXPECT_EQ(line("set_134"), "1");
    at_wait("switched", [&] { EXPECT_EQ(master_speed(), (speed_t)B134); });
    EXPECT_EQ(line("restore"), "1");
    at_wait("restored", [&] { EXPECT_EQ(master_speed(), before); });
    EXPECT_EQ(line("set_timeouts"), "1");
    EXPECT_EQ(line("timeouts"), "1 4294967295 0 16 0 0");
    finish();
}

TEST_F(ComPortWine, AnIdleTimedReadEndsAsSuccessWithNoBytesAndBytesFromTheLineArriveInOrder)
{
    // Every byte value, the line's control characters (XON, XOFF, ^C, ^Z, NUL) included.
    std::string bytes;
    for (int round = 0; round < 12; ++round)
        for (int b = 0; b < 256; ++b) bytes += (char)(unsigned char)(b ^ round);
    start({"read", "COM5", std::to_string(bytes.size())});
    EXPECT_EQ(line("open"), "1");
    EXPECT_EQ(line("idle_start"), "0 0 997");
    EXPECT_EQ(line("idle_wait"), "0");
    // Wine ends it with ERROR_TIMEOUT; the platform gives what Windows gives.
    EXPECT_EQ(line("idle_result"), "1 0 0");
    at_wait("data", [&] { write_master(bytes); });
    EXPECT_EQ(line("received"), std::to_string(bytes.size()) + " " + hex(bytes));
    finish();
}

TEST_F(ComPortWine, WritesSmallAndLargeReachTheLineWholeAndInOrder)
{
    struct { size_t len; bool pending; } cases[] = {{10, false}, {1 << 20, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.len);
        start({"write", "COM5", std::to_string(c.len)});
        EXPECT_EQ(line("open"), "1");
        std::string start_line = line("write_start");
        std::string got = read_master(c.len);
        if (c.pending) {
            // More than the line holds: it goes on in the background until the board reads.
            EXPECT_EQ(start_line, "0 0 997");
            EXPECT_EQ(line("write_wait"), "0");
            EXPECT_EQ(line("write_result"), "1 " + std::to_string(c.len) + " 0");
        } else {
            EXPECT_EQ(start_line, "1 10 0");
        }
        EXPECT_EQ(got.size(), c.len);
        EXPECT_TRUE(got == pattern(c.len)) << "the bytes differ from the pattern";
        finish();
    }
}

TEST_F(ComPortWine, WhenTheLineGoesTheReadInFlightAndEveryLaterTransferFail)
{
    start({"loss", "COM5"});
    EXPECT_EQ(line("open"), "1");
    EXPECT_EQ(line("read_start"), "0 997");
    at_wait("gone", [&] {
        close(slave);
        slave = -1;
        close(master);
        master = -1;
    });
    EXPECT_EQ(line("read_wait"), "0");
    // Wine: ERROR_BROKEN_PIPE (109) for reads, ERROR_NOT_READY (21) for a write.
    std::string read_result = line("read_result");
    EXPECT_EQ(read_result.substr(0, 4), "0 0 ") << read_result;
    EXPECT_NE(read_result, "0 0 0");
    RecordProperty("read_result", read_result);
    // A later read fails at once or, as under Wine, goes pending and then fails.
    std::string again = line("again_start");
    if (again == "0 0 997") again = line("again_result");
    EXPECT_EQ(again.substr(0, 4), "0 0 ") << again;
    EXPECT_NE(again, "0 0 0");
    EXPECT_NE(again, "0 0 997");
    std::string write_again = line("write_again");
    EXPECT_EQ(write_again.substr(0, 2), "0 ") << write_again;
    RecordProperty("write_again", write_again);
    finish();
}

TEST_F(ComPortWine, ClosingWithAReadAndAWriteInFlightLeavesNothingToCompleteAndTheRecordsServeTheNextOpen)
{
    start({"close", "COM5"});
    EXPECT_EQ(line("open"), "1");
    EXPECT_EQ(line("read_start"), "0 997");
    EXPECT_EQ(line("big_write_start"), "0 997");
    // Clearing a record whose read is in flight is refused.
    EXPECT_EQ(line("zero_in_flight"), "0 997");
    EXPECT_EQ(line("zero_after_close"), "1 1");
    at_wait("closed", [] {});
    EXPECT_EQ(line("late_events"), "-1 -1");
    EXPECT_EQ(line("buffer_touched"), "0");
    EXPECT_EQ(line("open"), "1");
    at_wait("reopened", [&] {
        tcflush(master, TCIFLUSH);  // what the cancelled write left on the line
        write_master("hello");
    });
    EXPECT_EQ(line("reuse_received"), "5 " + hex("hello"));
    finish();
}

TEST_F(ComPortWine, TheRebootRequestOfAComBoardChangesTheLineAndLeavesItAsFound)
{
    termios t;
    ASSERT_EQ(tcgetattr(master, &t), 0);
    t.c_lflag |= EXTPROC;  // the master then hears of every change of the line's settings
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &t), 0);
    int on = 1;
    ASSERT_EQ(ioctl(master, TIOCPKT, &on), 0);
    ASSERT_EQ(packet_status(), 0) << "a change before the request";
    speed_t before = master_speed();
    // The switch to 134 baud lasts a few system calls, too short to be sampled; the change is
    // kept as the master's packet status until the master reads it.
    start({"reboot", "COM5"});
    EXPECT_EQ(line("reboot_done"), "");
    EXPECT_TRUE(packet_status() & TIOCPKT_IOCTL) << "the line's settings never changed";
    EXPECT_EQ(master_speed(), before);
    EXPECT_EQ(read_file(wine.work_dir() + "/err.txt"), "");
    finish();
}

TEST_F(ComPortWine, TheSerialMonitorSetsUpTheBoardsPortAndRelaysBothWaysAcrossItsGoingAndReturning)
{
    std::string dir = wine.work_dir();
    std::string err_path = dir + "/err.txt";
    start({"monitor", "COM5", "Z:" + dir});
    auto err_has = [&](const std::string& text, int count) {
        std::string err = read_file(err_path);
        err.erase(std::remove(err.begin(), err.end(), '\r'), err.end());
        int n = 0;
        for (size_t at = 0; (at = err.find(text, at)) != std::string::npos; at += text.size()) ++n;
        return n >= count;
    };
    ASSERT_TRUE(wait_until([&] { return err_has("Opened COM5 ", 1); }, 60000)) << read_file(err_path);
    {
        // The console threads' lines may fall between these.
        std::string err = read_file(err_path);
        size_t get = err.find("GetDefaultCommConfig success"), set = err.find("SetDefaultCommConfig success"),
               opened = err.find("Opened COM5 ");
        EXPECT_TRUE(get < set && set < opened) << err;
    }

    std::string to_board = pattern(100000), from_board;
    for (int i = 0; i < 3000; ++i) from_board += "line " + std::to_string(i) + "\r\n";
    std::thread feed([&] { probe->send(to_board); });
    std::string got = read_master(to_board.size());
    feed.join();
    EXPECT_EQ(got.size(), to_board.size());
    EXPECT_TRUE(got == to_board) << "stdin bytes reached the board changed";
    write_master(from_board);
    EXPECT_TRUE(probe->wait_out(from_board.size(), 30000)) << probe->out_size();
    EXPECT_TRUE(probe->out() == from_board) << "board bytes reached stdout changed";

    // An idle port: each timed read that finds nothing is a quiet success.
    pause_ms(2000);
    EXPECT_FALSE(err_has("quibex read ov error", 1)) << read_file(err_path);
    EXPECT_FALSE(err_has("ReadFile count=0", 1));

    // The board goes (with a read in flight) and comes back: stdin queued meanwhile follows.
    write_file(dir + "/remove", "");
    ASSERT_TRUE(wait_until([&] { return err_has("Disconnect COM5\n", 1); }, 30000)) << read_file(err_path);
    ASSERT_TRUE(probe->send("queued while away"));
    pause_ms(500);
    write_file(dir + "/add", "");
    ASSERT_TRUE(wait_until([&] { return err_has("Opened COM5 ", 2); }, 30000)) << read_file(err_path);
    EXPECT_EQ(read_master(17), "queued while away");
    write_master("back");
    EXPECT_TRUE(probe->wait_out(from_board.size() + 4, 30000));
    EXPECT_EQ(probe->out().substr(std::min(probe->out().size(), from_board.size())), "back");
    EXPECT_FALSE(err_has("error", 1)) << read_file(err_path);
    end_monitor();
}

// The board's line lost under the open port (the master closed): every transfer fails at once.
// The serial monitor logs the failure and the stop once per direction and then leaves the
// port alone (before, this spun: thousands of log lines and more than a CPU-second in 3 s).
TEST_F(ComPortWine, TheSerialMonitorOnALostLineLogsItOnceAndDoesNotSpin)
{
    std::string err_path = wine.work_dir() + "/err.txt";
    start({"monitor", "COM5", "Z:" + wine.work_dir()});
    auto count = [&](const std::string& text) { return times_logged(err_path, text); };
    ASSERT_TRUE(wait_until([&] { return count("Opened COM5 ") == 1; }, 60000)) << read_file(err_path);
    close(master);
    master = -1;
    ASSERT_TRUE(wait_until([&] { return count("reads keep failing") == 1; }, 30000)) << read_file(err_path);
    ASSERT_TRUE(probe->send("to a lost line"));
    ASSERT_TRUE(wait_until([&] { return count("quibex write") >= 1; }, 30000)) << read_file(err_path);
    ASSERT_TRUE(probe->send("!"));
    ASSERT_TRUE(wait_until([&] { return count("writes keep failing") == 1; }, 30000)) << read_file(err_path);

    std::string stopped = read_file(err_path);
    long long cpu = process_cpu_ms(probe->pid());
    pause_ms(3000);
    EXPECT_EQ(read_file(err_path), stopped) << "nothing more is logged";
    EXPECT_LT(process_cpu_ms(probe->pid()) - cpu, 300);
    EXPECT_EQ(count("reads keep failing"), 1);
    EXPECT_EQ(count("writes keep failing"), 1);
    EXPECT_TRUE(probe->running());
    end_monitor();
}

// A board whose port cannot be opened (no such COM port): the monitor says so once per attempt,
// with no advice (Windows has no rules to install), and waits for the board's next arrival.
TEST_F(ComPortWine, TheSerialMonitorOnAPortThatCannotBeOpenedSaysSoAndWaits)
{
    std::string err_path = wine.work_dir() + "/err.txt";
    start({"monitor", "COM9", "Z:" + wine.work_dir()});
    auto count = [&](const std::string& text) { return times_logged(err_path, text); };
    ASSERT_TRUE(wait_until([&] { return count("Unable to open COM9") == 1; }, 60000)) << read_file(err_path);
    write_file(wine.work_dir() + "/add", "");
    ASSERT_TRUE(wait_until([&] { return count("Unable to open COM9") == 2; }, 60000)) << read_file(err_path);
    EXPECT_EQ(count("udev"), 0) << read_file(err_path);
    EXPECT_EQ(count("Opened "), 0);
    EXPECT_TRUE(probe->running());
    end_monitor();
}

TEST_F(ComPortWine, AFatalExitWithAConsoleThreadBlockedInAWriteEndsTheProcessWithStatus1)
{
    start({"fatal"}, false);  // nobody reads stdout: the writer blocks inside fwrite
    EXPECT_EQ(probe->wait_exit(60000), 1);
    EXPECT_NE(read_file(wine.work_dir() + "/err.txt").find("fatal with a writer blocked"), std::string::npos);
}

}  // namespace
