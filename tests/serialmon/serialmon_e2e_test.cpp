// quibex_serialmon as the IDE runs it, on the simulated PC: bytes both ways through COM and
// emulated-serial boards, the board leaving and coming back, the status lines on stderr, the
// device transcript, and the ends that stdin and stdout closed by the IDE bring.
#include "monitor_child.h"

#include "tests/support/child_process.h"
#include "tests/support/simpc_world.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string at1 = "usb:0/140000/0/1";

struct Monitor : testing::Test {
    simpc_world world;
    monitor_child mon;
    std::string err_path;

    void SetUp() override
    {
        ASSERT_TRUE(world.start("serialmon-e2e"));
        err_path = world.dir + "/monitor-err.txt";
    }
    void TearDown() override
    {
        mon.stop();
        if (HasFailure()) std::fprintf(stderr, "monitor stderr:\n%s\n", err().c_str());
    }

    static std::string bin(const char* name) { return std::string(QUIBEX_BIN_DIR) + "/" + name; }

    void sim(const std::vector<std::string>& words)
    {
        std::string reply = world.ask(words);
        ASSERT_TRUE(reply.rfind("ok", 0) == 0 || reply.rfind("list", 0) == 0) << words[0] << ": " << reply;
    }
    // Starts the monitor and waits until its notification window is subscribed.
    void start(std::vector<std::string> args, bool read_stdout = true)
    {
        args.insert(args.begin(), bin("quibex_serialmon"));
        ASSERT_TRUE(mon.start(args, world.env(), err_path, read_stdout));
        sim({"wait", "subscribers", "1", "timeout=10000"});
    }
    std::string err() { return read_file(err_path); }
    bool wait_err(const std::string& text, int timeout_ms = 5000)
    {
        return wait_until([&] { return err().find(text) != std::string::npos; }, timeout_ms);
    }
    long count_err(const std::string& line)
    {
        std::istringstream in(err());
        long n = 0;
        for (std::string l; std::getline(in, l);) n += l == line;
        return n;
    }
    std::vector<transcript_entry> select(const std::map<std::string, std::string>& match)
    {
        return transcript_select(world.transcript(), match);
    }
    bool wait_received(const std::string& socket, const std::string& bytes, int timeout_ms = 5000)
    {
        return wait_until([&] { return world.received(socket) == bytes; }, timeout_ms);
    }
};

std::string stream_bytes(size_t n)
{
    std::string s(n, 0);
    for (size_t i = 0; i < n; ++i) s[i] = (char)('A' + i % 26);
    return s;
}

TEST_F(Monitor, UsageLineWithoutALocation)
{
    for (auto args : {std::vector<std::string>{}, {"-v"}}) {
        args.insert(args.begin(), bin("quibex_serialmon"));
        child_result r = run_child(args, "", 20000, world.env());
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.out, "");
        // "-v" echoes its command-line line before it finds the location missing.
        std::string usage = "Usage: quibex_serialmon [-v] <usblocation>\n";
        ASSERT_GE(r.err.size(), usage.size());
        EXPECT_EQ(r.err.substr(r.err.size() - usage.size()), usage) << r.err;
    }
}

TEST_F(Monitor, EchoRoundTripThroughACOMBoardWithItsPortConfigured)
{
    sim({"plug", "1", "pid=0x0483", "com=12", "mode=echo"});
    // Words after the location are ignored; "-v" counts only as the first argument.
    start({at1, "-v"});
    ASSERT_TRUE(wait_err("Opened COM12 Serial\n")) << err();
    std::string bytes = "hello board\n";
    bytes += std::string("\0\x01\xff\r\n", 5);  // a COM port passes zero bytes and line ends unchanged
    ASSERT_TRUE(mon.send(bytes));
    ASSERT_TRUE(mon.wait_out(bytes.size(), 5000));
    EXPECT_EQ(mon.out(), bytes);
    EXPECT_EQ(err(), "Opened COM12 Serial\n") << "no verbose output was asked for";

    auto defaults = select({{"what", "default"}, {"name", "COM12"}});
    ASSERT_EQ(defaults.size(), 1u);
    for (auto kv : std::vector<std::pair<std::string, std::string>>{
             {"baud", "9600"}, {"binary", "1"}, {"parity_check", "0"}, {"outx_cts", "0"}, {"outx_dsr", "0"},
             {"dtr_control", "0"}, {"dsr_sens", "0"}, {"tx_continue", "1"}, {"outx", "0"}, {"inx", "0"},
             {"error_char", "0"}, {"null", "0"}, {"rts_control", "0"}, {"abort", "0"}, {"bytesize", "8"},
             {"parity", "0"}, {"stop", "0"}})
        EXPECT_EQ(defaults[0].get(kv.first), kv.second) << kv.first;
    auto opens = select({{"what", "open"}, {"at", "1"}});
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].get("name"), "COM12");
    EXPECT_EQ(opens[0].get("share"), "0");
    EXPECT_EQ(opens[0].get("flags"), "0x60000000");
    EXPECT_EQ(select({{"what", "dtr"}, {"value", "1"}}).size(), 1u);
    EXPECT_EQ(select({{"what", "rts"}, {"value", "1"}}).size(), 1u);
}

TEST_F(Monitor, EchoRoundTripThroughAnEmulatedSerialBoardInReportsOf32Bytes)
{
    sim({"plug", "1", "pid=0x0486", "mode=echo"});
    start({"-v", at1});
    ASSERT_TRUE(wait_err("Opened hid#vid_16c0&pid_0486... ")) << err();
    // 100 bytes in one piece leave as reports of 32, 32, 32 and 4 bytes.
    std::string bytes;
    for (int i = 0; i < 100; ++i) bytes += (char)('0' + i % 64);
    ASSERT_TRUE(mon.send(bytes));
    ASSERT_TRUE(mon.wait_out(bytes.size(), 5000));
    EXPECT_EQ(mon.out(), bytes);
    auto reports = select({{"what", "output"}, {"at", "1"}});
    ASSERT_EQ(reports.size(), 4u);
    std::vector<size_t> payloads;
    for (const auto& r : reports) {
        std::string hex = r.get("bytes");
        ASSERT_EQ(hex.size(), 66u) << hex;  // always 33 bytes
        EXPECT_EQ(hex.substr(0, 2), "00");
        size_t end = hex.size();
        while (end > 2 && hex.compare(end - 2, 2, "00") == 0) end -= 2;
        payloads.push_back((end - 2) / 2);
    }
    EXPECT_EQ(payloads, (std::vector<size_t>{32, 32, 32, 4}));
    EXPECT_EQ(count_err("try write 33 bytes"), 4);
    // No COM configuration for an emulated-serial interface; its zero bytes never reach stdout.
    EXPECT_TRUE(select({{"what", "default"}}).empty());
    EXPECT_TRUE(select({{"what", "dtr"}}).empty());
    sim({"sendhex", "1", "4100004200"});
    ASSERT_TRUE(mon.wait_out(bytes.size() + 2, 5000));
    pause_ms(100);
    EXPECT_EQ(mon.out(), bytes + "AB");
}

// More than rx_ring holds, while nobody reads stdout at first: the ring fills, the port reads
// stop (an emulated-serial board is held back rather than its reports cut), and once stdout
// drains every byte comes, in order.
TEST_F(Monitor, AStreamLargerThanTheRingArrivesWholeAndInOrderBehindASlowStdout)
{
    const size_t n = 3 * 1024 * 1024;
    const std::string expected = stream_bytes(n);
    struct {
        std::string socket, pid;
    } boards[] = {{"1", "pid=0x0483"}, {"2", "pid=0x0486"}};
    for (const auto& b : boards) {
        SCOPED_TRACE(b.pid);
        sim({"plug", b.socket, b.pid});
        sim({"mode", b.socket, "stream", std::to_string(n)});
        monitor_child m;
        ASSERT_TRUE(m.start({bin("quibex_serialmon"), "usb:0/140000/0/" + b.socket}, world.env(), err_path, false));
        sim({"wait", "open", b.socket, "timeout=10000"});
        pause_ms(1500);
        m.start_reading();
        ASSERT_TRUE(m.wait_out(n, 30000)) << m.out_size() << " of " << n;
        pause_ms(100);
        std::string out = m.out();
        ASSERT_EQ(out.size(), n);
        EXPECT_TRUE(out == expected) << "bytes lost or reordered";
    }
}

TEST_F(Monitor, TheBoardUnpluggedAndBackIsReopenedAndGetsWhatStdinQueuedMeanwhile)
{
    sim({"plug", "1", "pid=0x0483", "com=7", "serial=4000010"});
    start({at1});
    ASSERT_TRUE(wait_err("Opened COM7 Serial\n"));
    ASSERT_TRUE(mon.send("before "));
    ASSERT_TRUE(wait_received("1", "before "));
    sim({"unplug", "1"});
    ASSERT_TRUE(wait_err("Disconnect COM7\n")) << err();
    ASSERT_TRUE(mon.send("while away"));
    pause_ms(200);
    sim({"plug", "1", "pid=0x0483", "com=7", "serial=4000010"});
    ASSERT_TRUE(wait_received("1", "while away")) << world.received("1");
    EXPECT_EQ(err(), "Opened COM7 Serial\nDisconnect COM7\nOpened COM7 Serial\n");
    EXPECT_EQ(select({{"what", "open"}, {"at", "1"}}).size(), 2u);

    // Back at the same socket under another personality: opened in the mode that fits it.
    sim({"unplug", "1"});
    ASSERT_TRUE(wait_until([&] { return count_err("Disconnect COM7") == 2; }, 5000));
    sim({"plug", "1", "pid=0x0486", "mode=echo"});
    ASSERT_TRUE(wait_err("Opened hid#vid_16c0&pid_0486... RawHID\n")) << err();
    ASSERT_TRUE(mon.send("xyz"));
    ASSERT_TRUE(mon.wait_out(3, 5000));
    EXPECT_EQ(mon.out(), "xyz");
}

// More stdin than tx_ring holds while no board is there: the reader sleeps on the full ring
// instead of polling it, and every byte goes out, in order, once the board comes.
TEST_F(Monitor, AFullTxRingPutsTheStdinReaderToSleepAndLosesNothing)
{
    const std::string bytes = stream_bytes(300000);
    start({"-v", at1});
    ASSERT_TRUE(wait_err("listening for location: " + at1 + "\n"));
    bool sent = false;
    std::thread sender([&] { sent = mon.send(bytes); });  // blocks once tx_ring and the pipe are full
    bool full = wait_err("loop stdin, ready=0\n");
    pause_ms(1500);
    // At most one a 250 ms wait, not one a pass of a spinning loop.
    EXPECT_LT(count_err("loop stdin, ready=0"), 12);
    sim({"plug", "1", "pid=0x0483", "com=5"});
    bool all = wait_until([&] { return world.received("1").size() >= bytes.size(); }, 30000);
    if (!all) mon.stop();  // the sender's write then fails instead of blocking the join
    sender.join();
    EXPECT_TRUE(full);
    ASSERT_TRUE(all) << world.received("1").size() << " of " << bytes.size();
    EXPECT_TRUE(sent);
    EXPECT_TRUE(world.received("1") == bytes) << "bytes lost or reordered";
}

TEST_F(Monitor, ARebootIntoTheBootloaderClosesThePortWhichIsNeverOpenedUntilTheAppIsBack)
{
    sim({"plug", "1", "pid=0x0483", "com=4", "mode=echo"});
    start({"-v", at1});
    ASSERT_TRUE(wait_err("Opened COM4 Serial\n"));
    sim({"reboot", "1"});
    sim({"wait", "bootloader", "1"});
    ASSERT_TRUE(wait_err("Disconnect COM4\n"));
    pause_ms(300);
    sim({"run", "1"});
    sim({"wait", "app", "1"});
    ASSERT_TRUE(wait_until([&] { return count_err("Opened COM4 Serial") == 2; }, 5000)) << err();
    for (const auto& e : select({{"what", "open"}})) EXPECT_EQ(e.get("name"), "COM4") << e.line;
    ASSERT_TRUE(mon.send("again"));
    ASSERT_TRUE(mon.wait_out(5, 5000));
    EXPECT_EQ(mon.out(), "again");
}

TEST_F(Monitor, WithTheLocationAbsentItIdlesUntilTheBoardIsPlugged)
{
    start({"-v", at1});
    ASSERT_TRUE(wait_err("listening for location: " + at1 + "\n"));
    pause_ms(500);
    EXPECT_TRUE(mon.running());
    EXPECT_EQ(err().find("timeout"), std::string::npos) << "the wait has no timeout without a partial report";
    // A board elsewhere is neither opened nor, when it goes, taken for the target; a partial
    // report of it (its COM node late) owes no quick rescans.
    sim({"plug", "2", "pid=0x0483", "com=10", "mode=echo", "com_delay=300"});
    ASSERT_TRUE(wait_err("ignoring partial USB device discovery (Windows XP issue?)\n"));
    pause_ms(800);
    EXPECT_EQ(count_err("retry device discovery (Windows XP workaround)"), 0);
    EXPECT_EQ(err().find("timeout"), std::string::npos);
    sim({"plug", "1", "pid=0x0483", "com=9", "mode=echo"});
    ASSERT_TRUE(wait_err("Opened COM9 Serial\n")) << err();
    EXPECT_EQ(mon.out(), "");
    sim({"unplug", "2"});
    ASSERT_TRUE(wait_err("usb_remove: usb:0/140000/0/2\n"));
    ASSERT_TRUE(mon.send("still here"));
    ASSERT_TRUE(mon.wait_out(10, 5000));
    EXPECT_EQ(mon.out(), "still here");
    EXPECT_EQ(count_err("Opened COM10 Serial"), 0);
    EXPECT_EQ(err().find("Disconnect"), std::string::npos) << err();
}

TEST_F(Monitor, ACOMNodeLateAfterItsBoardBringsQuickRescansThenTheOpen)
{
    sim({"plug", "1", "pid=0x0483", "com=6", "com_delay=3500"});
    start({"-v", at1});
    ASSERT_TRUE(wait_err("Opened COM6 Serial\n", 8000)) << err();
    std::string e = err();
    EXPECT_NE(e.find("ignoring partial USB device discovery (Windows XP issue?)\n"), std::string::npos);
    // 8 quick rescans, 250 ms apart; the one that uses up the count logs "timeout".
    EXPECT_EQ(count_err("retry device discovery (Windows XP workaround)"), 7) << e;
    EXPECT_EQ(count_err("timeout"), 1) << e;
    EXPECT_LT(e.find("\ntimeout\n"), e.find("Opened COM6"));
}

TEST_F(Monitor, AnOpenRefusedTwiceSucceedsAtTheThirdAnnouncementAndSaysSo)
{
    sim({"fault", "1:com", "open", "5", "2"});
    sim({"plug", "1", "pid=0x0483", "com=8"});
    start({at1});
    ASSERT_TRUE(wait_err("Unable to open COM8\n"));
    for (int replug = 0; replug < 2; ++replug) {
        sim({"unplug", "1"});
        pause_ms(300);  // the monitor's scan sees the board gone before it comes back
        sim({"plug", "1", "pid=0x0483", "com=8"});
        // The monitor's try at the returned board, before it goes again.
        sim({"wait", "transcript", "what=open", "at=1", "count=" + std::to_string(replug + 2), "timeout=10000"});
    }
    ASSERT_TRUE(wait_err("Opened COM8 Serial\n")) << err();
    pause_ms(200);
    EXPECT_EQ(err(), "Unable to open COM8\nUnable to open COM8\nOpened COM8 Serial\n"
                     "Now able to open COM8 (Windows said this port was ready before it was actually ready...)");
    EXPECT_TRUE(mon.running());
}

// Each failing transfer of the port, once: its line is logged, nothing is lost, and the relay
// goes on (a write's bytes stay queued and go out again, a stopped read is issued again on a
// later pass).
TEST_F(Monitor, FailedPortTransfersAreLoggedAndLoseNoBytes)
{
    struct {
        std::vector<std::string> fault;
        std::string line;
    } rows[] = {
        {{"read_zero", "1"}, "ReadFile count=0"},
        {{"read_error", "31", "1"}, "quibex read error"},
        {{"read_ov_error", "31", "1"}, "quibex read ov error"},
        {{"write_error", "31", "1"}, "quibex write error"},
        {{"write_ov_error", "31", "1"}, "quibex write ov error"},
    };
    int socket = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        std::string at = std::to_string(++socket);
        std::vector<std::string> fault = {"fault", at + ":com"};
        fault.insert(fault.end(), row.fault.begin(), row.fault.end());
        sim(fault);
        sim({"plug", at, "pid=0x0483", "com=" + std::to_string(10 + socket), "mode=echo"});
        monitor_child m;
        std::string path = err_path + at;
        ASSERT_TRUE(m.start({bin("quibex_serialmon"), "-v", "usb:0/140000/0/" + at}, world.env(), path));
        sim({"wait", "open", at, "timeout=10000"});
        ASSERT_TRUE(m.send("ping"));
        auto logged = [&] { return read_file(path).find("\n" + row.line + "\n") != std::string::npos; };
        ASSERT_TRUE(wait_until(logged, 5000)) << read_file(path);
        ASSERT_TRUE(m.send("!"));
        ASSERT_TRUE(m.wait_out(5, 5000)) << read_file(path);
        pause_ms(100);
        EXPECT_EQ(m.out(), "ping!");
        EXPECT_EQ(world.received(at), "ping!");
        std::string e = read_file(path);
        size_t first = e.find("\n" + row.line + "\n");
        EXPECT_EQ(e.find("\n" + row.line + "\n", first + 1), std::string::npos) << "logged more than once";
    }
}

// A port write that completes at once having taken nothing is not offered the same bytes
// again in the same pass, over and over: they wait for the next wake-up.
TEST_F(Monitor, AWriteThatTakesNothingDoesNotSpin)
{
    sim({"fault", "1:com", "write_zero"});
    sim({"plug", "1", "pid=0x0483", "com=3", "mode=echo"});
    start({"-v", at1});
    ASSERT_TRUE(wait_err("Opened COM3 Serial\n"));
    ASSERT_TRUE(mon.send("ping"));
    ASSERT_TRUE(wait_err("write quibex immed, 0 bytes\n")) << err();
    pause_ms(500);
    EXPECT_TRUE(mon.running());
    // Tried again once a wake-up (the idle reads end every 16 ms), not thousands of times.
    EXPECT_LT(count_err("try write 4 bytes"), 150);
    EXPECT_EQ(world.received("1"), "");
}

long voluntary_switches(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/status");
    for (std::string l; std::getline(in, l);)
        if (l.rfind("voluntary_ctxt_switches:", 0) == 0) return std::atol(l.c_str() + 24);
    return -1;
}

// A line whose every transfer fails (a board lost under the open port) is left alone after two
// failures in a row of a direction: each direction logs its failure and its stop once, and the
// monitor sleeps. Each device change tries the line once more; one that works again relays.
TEST_F(Monitor, TransfersThatKeepFailingStopUntilTheNextDeviceChange)
{
    sim({"fault", "1:com", "read_ov_error", "31"});
    sim({"fault", "1:com", "write_error", "31"});
    sim({"plug", "1", "pid=0x0483", "com=3", "mode=echo"});
    start({"-v", at1});
    ASSERT_TRUE(wait_err("reads keep failing, stopped until the next device change\n")) << err();
    ASSERT_TRUE(mon.send("ping"));
    ASSERT_TRUE(wait_err("quibex write error\n"));
    ASSERT_TRUE(mon.send("!"));
    ASSERT_TRUE(wait_err("writes keep failing, stopped until the next device change\n"));
    // The stdin thread logs its read of "!" when it gets to it.
    ASSERT_TRUE(wait_err("read stdin immed, 1 bytes\n"));

    std::string stopped = err();
    long woke = voluntary_switches(mon.pid());
    long long cpu = process_cpu_ms(mon.pid());
    pause_ms(1000);
    EXPECT_EQ(err(), stopped) << "nothing more is logged";
    // Idle timed reads alone wake it about 60 times a second; a retrying loop far more.
    EXPECT_LE(voluntary_switches(mon.pid()) - woke, 10);
    EXPECT_LT(process_cpu_ms(mon.pid()) - cpu, 200);
    EXPECT_EQ(count_err("quibex read ov error"), 1);
    EXPECT_EQ(count_err("quibex write error"), 1);

    // A device change (a plug brings a few notifications, one scan or more): one more run of
    // failures each way per scan, each logged as one failure and one stop.
    const std::string read_stop = "reads keep failing, stopped until the next device change";
    const std::string write_stop = "writes keep failing, stopped until the next device change";
    sim({"plug", "2", "pid=0x0483", "com=4"});
    ASSERT_TRUE(wait_until([&] { return count_err(read_stop) >= 2 && count_err(write_stop) >= 2; }, 5000)) << err();
    pause_ms(500);
    EXPECT_LE(count_err(read_stop), 4);
    EXPECT_EQ(count_err("quibex read ov error"), count_err(read_stop));
    EXPECT_EQ(count_err("quibex write error"), count_err(write_stop));
    EXPECT_EQ(world.received("1"), "");

    // A line that fails twice and then works relays after the next device change.
    sim({"fault", "3:com", "read_ov_error", "31", "2"});
    sim({"fault", "3:com", "write_error", "31", "2"});
    sim({"plug", "3", "pid=0x0483", "com=5", "mode=echo"});
    monitor_child m;
    std::string path = err_path + "3";
    ASSERT_TRUE(m.start({bin("quibex_serialmon"), "-v", "usb:0/140000/0/3"}, world.env(), path));
    auto logged = [&](const char* text) {
        return wait_until([&] { return read_file(path).find(text) != std::string::npos; }, 5000);
    };
    ASSERT_TRUE(logged("reads keep failing")) << read_file(path);
    ASSERT_TRUE(m.send("ping"));
    ASSERT_TRUE(logged("quibex write error"));
    ASSERT_TRUE(m.send("!"));
    ASSERT_TRUE(logged("writes keep failing")) << read_file(path);
    sim({"plug", "4", "pid=0x0483", "com=6"});
    EXPECT_TRUE(wait_received("3", "ping!")) << read_file(path);
    ASSERT_TRUE(m.wait_out(5, 5000)) << read_file(path);
    EXPECT_EQ(m.out(), "ping!");
}

// The port's timeouts as the monitor sets them end an idle read every 16 ms with nothing: the
// monitor wakes for each, logs nothing, issues the read again, and bytes that come before, at
// or after such an end reach stdout once each, in order.
TEST_F(Monitor, OnAnIdleCOMPortTheTimedReadsEndQuietlyAndEveryByteStillComes)
{
    sim({"plug", "1", "pid=0x0483", "com=3"});
    start({"-v", at1});
    ASSERT_TRUE(wait_err("Opened COM3 Serial\n"));
    pause_ms(200);
    std::string before = err();
    long woke = voluntary_switches(mon.pid());
    pause_ms(1000);
    woke = voluntary_switches(mon.pid()) - woke;
    EXPECT_EQ(err(), before) << "an idle read's end logs nothing";
    // About 60 a second; a read not issued again would leave it asleep, a spin far above.
    EXPECT_GE(woke, 20);
    EXPECT_LE(woke, 400);

    std::string sent;
    for (int i = 0; i < 60; ++i) {
        std::string piece(1 + i % 3, (char)('a' + i % 26));
        piece[0] = (char)('A' + i % 26);
        sim({"send", "1", piece});
        sent += piece;
        pause_ms(3 + (i * 7) % 23);
    }
    ASSERT_TRUE(mon.wait_out(sent.size(), 5000)) << mon.out();
    pause_ms(100);
    EXPECT_EQ(mon.out(), sent);
    EXPECT_EQ(count_err("ReadFile count=0"), 0);
    EXPECT_EQ(count_err("quibex read ov error"), 0);
}

TEST_F(Monitor, StdinClosedByTheIDEEndsTheMonitorWithStatus1)
{
    sim({"plug", "1", "pid=0x0483", "com=3", "mode=echo"});
    start({"-v", at1});
    ASSERT_TRUE(wait_err("Opened COM3 Serial\n"));
    ASSERT_TRUE(mon.send("last words"));
    ASSERT_TRUE(mon.wait_out(10, 5000));
    mon.close_stdin();
    EXPECT_EQ(mon.wait_exit(5000), 1);
    EXPECT_EQ(count_err("stdin error"), 26);
    EXPECT_EQ(count_err("too many stdin errors, quitting"), 1);
    EXPECT_EQ(mon.out(), "last words");
}

TEST_F(Monitor, StdoutClosedByTheIDEEndsTheMonitorWithStatus1)
{
    sim({"plug", "1", "pid=0x0483", "com=3"});
    sim({"mode", "1", "stream", "100000000"});
    start({"-v", at1});
    ASSERT_TRUE(mon.wait_out(4, 5000));
    mon.close_stdout();
    EXPECT_EQ(mon.wait_exit(5000), 1);
    EXPECT_EQ(count_err("stdout error"), 26);
    EXPECT_EQ(count_err("too many stdout errors, quitting"), 1);
}

TEST_F(Monitor, StdinAtTheEndOfAFileDoesNotSpin)
{
    // A file at its end reads 0 bytes at once every time.
    std::string input = world.dir + "/input.txt";
    write_file(input, "abc");
    sim({"plug", "1", "pid=0x0483", "com=3"});
    background_child shell;
    ASSERT_TRUE(shell.start({"/bin/sh", "-c", "exec \"$0\" -v " + at1 + " < " + input, bin("quibex_serialmon")},
                            world.dir + "/file-out.txt", err_path, world.env()));
    ASSERT_TRUE(wait_received("1", "abc"));
    pause_ms(1000);
    EXPECT_TRUE(shell.running());
    // 50 ms apart: about 20 a second, not millions.
    long zero_reads = count_err("stdin read zero bytes");
    EXPECT_GT(zero_reads, 5);
    EXPECT_LT(zero_reads, 60);
    shell.stop();
}

}  // namespace
