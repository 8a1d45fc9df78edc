// quibex_ports as the IDE runs it, on the simulated PC: every document on standard output is
// parsed, the timing of the gone document is measured, the stand-in Loader sees the log.
#include "tests/support/child_process.h"
#include "tests/support/json_reader.h"
#include "tests/support/loadersim_child.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t0)
{
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// Every test gets its own folder, socket and simulated PC (host). When started as ports,
// quibex_ports writes to out_path, and the helpers reread that file from its start at each look,
// so documents accumulate over the run.
struct PortsRun : testing::Test {
    std::string dir, sock, out_path, err_path;
    background_child host, ports;

    void SetUp() override
    {
        dir = make_temp_dir("ports-e2e");
        sock = dir + "/simpc.sock";
        out_path = dir + "/out.txt";
        err_path = dir + "/err.txt";
        ASSERT_TRUE(host.start({bin("simpc"), "--socket", sock, "serve", "--transcript", dir + "/devices.txt"},
                               dir + "/simpc-out.txt", dir + "/simpc-err.txt"));
        // The started host may not be listening yet, so a tree command is retried until it
        // answers.
        ASSERT_TRUE(wait_until([&] { return simpc_quiet({"tree"}); }, 5000)) << "simulated PC did not start";
    }
    // quibex_ports is stopped while the simulated PC still serves it, then the host is asked to
    // shut down before stop() deals with what is left.
    void TearDown() override
    {
        ports.stop(500);
        simpc_quiet({"shutdown"});
        host.stop();
    }

    static std::string bin(const char* name) { return std::string(QUIBEX_BIN_DIR) + "/" + name; }
    std::vector<std::string> env() const { return {"QUIBEX_SIM=" + sock}; }

    // Returns false instead of failing the test, which suits polling for the host's start and a
    // shutdown when the host never came up.
    bool simpc_quiet(std::vector<std::string> args)
    {
        args.insert(args.begin(), {bin("simpc"), "--socket", sock});
        return run_child(args, "", 10000).exit_status == 0;
    }
    // A failed ASSERT here leaves just this helper: the failure is recorded but the calling test
    // goes on.
    void simpc(std::vector<std::string> args)
    {
        std::vector<std::string> argv = {bin("simpc"), "--socket", sock};
        argv.insert(argv.end(), args.begin(), args.end());
        child_result r = run_child(argv, "", 15000);
        ASSERT_EQ(r.exit_status, 0) << args[0] << ": " << r.err;
    }
    void start_ports(std::vector<std::string> args = {})
    {
        args.insert(args.begin(), bin("quibex_ports"));
        ASSERT_TRUE(ports.start(args, out_path, err_path, env()));
        // The window's notification subscription is in place once the host counts it.
        simpc({"wait", "subscribers", "1", "timeout=10000"});
    }
    void check_move(const char* serial, double min_s, double max_s);
    child_result run_ports(std::vector<std::string> args)
    {
        args.insert(args.begin(), bin("quibex_ports"));
        return run_child(args, "", 20000, env());
    }

    // Every document so far; the stream must parse whole at every look. A second look, a
    // moment later, forgives a read that met a document in the middle of its one write.
    std::vector<json_value> docs()
    {
        std::vector<json_value> d;
        std::string error, text;
        for (int look = 0; look < 2; ++look) {
            d.clear();
            text = read_file(out_path);
            if (json_parse_stream(text, &d, &error)) return d;
            pause_ms(20);
        }
        ADD_FAILURE() << error << "\n" << text;
        return d;
    }
    // Waits for the n-th document; the moment it was first seen, or nothing.
    bool wait_docs(size_t n, int timeout_ms = 5000)
    {
        return wait_until([&] { return docs().size() >= n; }, timeout_ms);
    }
    // Polls closely until some document satisfies pred; the seconds from t0, or -1.
    template <class Pred> double time_until(Pred pred, clock_type::time_point t0, double limit_s = 5)
    {
        // The moment is taken after parsing, so the result can be late by about one 2 ms sleep and
        // one read, but not early.
        while (seconds_since(t0) < limit_s) {
            for (const auto& d : docs())
                if (pred(d)) return seconds_since(t0);
            usleep(2000);
        }
        return -1;
    }
    template <class Pred> bool wait_doc(Pred pred, int timeout_ms = 5000)
    {
        return wait_until([&] {
            for (const auto& d : docs())
                if (pred(d)) return true;
            return false;
        }, timeout_ms);
    }
    template <class Pred> long count_docs(Pred pred)
    {
        auto d = docs();
        return (long)std::count_if(d.begin(), d.end(), pred);
    }
    // eventType exists in the -J2 form alone, so its presence decides where the address lies.
    static std::string address(const json_value& d)
    {
        return d.get("eventType") ? d.str({"port", "address"}) : d.str({"address"});
    }
    // The -J2 form gives the string "true", the flat form a JSON boolean; a missing or differently
    // typed value counts as offline.
    static bool online(const json_value& d)
    {
        if (d.get("eventType")) return d.str({"port", "online"}) == "true";
        return d.get("online") && d.get("online")->kind == json_value::bool_v && d.get("online")->boolean;
    }
};

TEST_F(PortsRun, BoardsPresentAtStartAreReportedAtOnceNewestFirst)
{
    simpc({"plug", "1", "pid=0x0483", "ver=0x0279", "com=3", "serial=1000010"});
    // Without com= this board has no serial port name, so its label falls back to the hid device
    // path.
    simpc({"plug", "2", "pid=0x0486", "ver=0x0276", "serial=1000020"});
    start_ports();
    ASSERT_TRUE(wait_docs(2));
    auto d = docs();
    ASSERT_EQ(d.size(), 2u);
    // The registry announces its newest record first: the one enumerated last.
    EXPECT_EQ(address(d[0]), "usb:0/140000/0/2");
    EXPECT_EQ(address(d[1]), "usb:0/140000/0/1");
    EXPECT_EQ(d[1].str({"label"}), "COM3 (Quibex Spruce) Serial");
    // The device's serial=1000010 is reported as 100001, without its last digit.
    EXPECT_EQ(d[1].str({"iserial"}), "100001");
    EXPECT_EQ(d[0].str({"boardName"}), "Quibex Larch");
    EXPECT_EQ(d[0].str({"label"}).substr(0, 22), "hid#vid_16c0&pid_0486 ");
}

TEST_F(PortsRun, PlugThenUnplugGivesOneGoneDocumentJustAfterTheGrace)
{
    const std::string at = "usb:0/140000/0/3";
    auto gone_here = [&](const json_value& d) { return address(d) == at && !online(d); };
    start_ports();
    simpc({"plug", "3", "pid=0x0483", "ver=0x0279", "com=5"});
    ASSERT_TRUE(wait_doc([&](const json_value& d) { return address(d) == at && online(d); }));
    // Taken before the unplug command starts, so the measured time includes that command and
    // cannot fall short of the true absence.
    auto t0 = clock_type::now();
    simpc({"unplug", "3"});
    double gone = time_until(gone_here, t0);
    ASSERT_GT(gone, 0) << "no gone document";
    EXPECT_GE(gone, 1.6);
    EXPECT_LE(gone, 1.9);  // the grace, one poll, and the notification's own way
    pause_ms(400);
    EXPECT_EQ(count_docs(gone_here), 1);
    auto d = docs();
    EXPECT_EQ(d.back().members.size(), 2u);  // address and online, nothing else
}

TEST_F(PortsRun, RebootIntoTheBootloaderAndBackKeepsTheLocationAndLearnsTheModel)
{
    const std::string at = "usb:0/140000/0/2";
    // Version 0x0100 names no model but code 36 does, and the code becomes known once the board is
    // in its bootloader: the name goes from Quibex to Quibex Spruce.
    simpc({"plug", "2", "pid=0x0483", "ver=0x0100", "code=36", "serial=7654320", "com=4"});
    start_ports({"-J2"});
    ASSERT_TRUE(wait_docs(1));
    EXPECT_EQ(docs()[0].str({"port", "boardName"}), "Quibex");  // the release number tells no model
    simpc({"reboot", "2"});
    simpc({"wait", "bootloader", "2"});
    ASSERT_TRUE(wait_doc([](const json_value& d) { return d.str({"port", "prefs", "productId"}) == "0478"; }));
    simpc({"run", "2"});
    simpc({"wait", "app", "2"});
    auto back = [](const json_value& d) {
        return d.str({"port", "prefs", "productId"}) == "0483" && d.str({"port", "label"}) == "COM4 Serial";
    };
    ASSERT_TRUE(wait_doc(back));
    pause_ms(1900);  // past the grace of both absences
    auto d = docs();
    // Any document other than an add at this address would mean that a reboot was taken for a
    // removal or a new location.
    for (const auto& doc : d) {
        EXPECT_EQ(doc.str({"eventType"}), "add") << "a board that came back was reported gone";
        EXPECT_EQ(address(doc), at);
    }
    for (const auto& doc : d) {
        // The documents with product 0478 are from the bootloader, which has no COM port here, so
        // the label begins with the hid path.
        if (doc.str({"port", "prefs", "productId"}) != "0478") continue;
        EXPECT_EQ(doc.str({"port", "boardName"}), "Quibex Spruce");
        EXPECT_EQ(doc.str({"port", "label"}).substr(0, 4), "hid#");
    }
    ASSERT_TRUE(back(d.back()));
    EXPECT_EQ(d.back().str({"port", "boardName"}), "Quibex Spruce");  // learned once, kept
}

// A board moved from socket 1 to socket 4: the old socket's gone document, timed from the
// unplug.
void PortsRun::check_move(const char* serial, double min_s, double max_s)
{
    // serial is the whole command argument, such as serial=5550000 or serial=none, and is given to
    // both plugs so that the second stands for the same board.
    simpc({"plug", "1", "pid=0x0483", "ver=0x0279", serial});
    start_ports();
    ASSERT_TRUE(wait_docs(1));
    auto t0 = clock_type::now();
    simpc({"unplug", "1"});
    simpc({"plug", "4", "pid=0x0483", "ver=0x0279", serial});
    double gone = time_until([](const json_value& d) { return address(d) == "usb:0/140000/0/1" && !online(d); }, t0);
    ASSERT_GT(gone, 0);
    EXPECT_GE(gone, min_s);
    EXPECT_LE(gone, max_s);
    auto d = docs();
    // The gone document is last: the board is announced at socket 4 before the pass that drops
    // socket 1.
    EXPECT_FALSE(online(d.back()));
    EXPECT_EQ(count_docs([](const json_value& x) { return address(x) == "usb:0/140000/0/4" && online(x); }), 1);
}

TEST_F(PortsRun, AMovedBoardLeavesItsOldSocketAtTheNextPassWhenItsSerialIsOnline)
{
    // The upper limit of 1.0 s lies below the 1.6 s grace, so waiting out the grace would fail
    // here.
    check_move("serial=5550000", 0.0, 1.0);
}

TEST_F(PortsRun, AMovedBoardWithoutSerialNumberWaitsOutTheGrace)
{
    // Without a number the board at socket 4 cannot be recognised as the old one, so the times are
    // those of a plain unplug.
    check_move("serial=none", 1.6, 1.9);
}

TEST_F(PortsRun, ListModeListsOnceWithFallbackLocationsAndUploadsNothing)
{
    loadersim_run loader;
    ASSERT_TRUE(loader.start({}));
    child_result none = run_ports({"-L"});
    EXPECT_EQ(none.exit_status, 0);
    EXPECT_EQ(none.out, "");

    simpc({"plug", "1", "pid=0x0483", "ver=0x0279", "com=3"});
    simpc({"plug", "2", "pid=0x0483", "ver=0x0276", "com=6"});
    for (auto args : {std::vector<std::string>{"-L"}, {"-J2", "-L"}, {"-L", "-J2", "-v"}}) {
        child_result r = run_ports(args);
        EXPECT_EQ(r.exit_status, 0);
        // -v appears in the three-argument row alone, so the size tells whether the banner is
        // expected.
        std::string banner = args.size() == 3 ? "quibex_ports, verbose mode\n" : "";
        // substr() throws when its start is beyond the end, so the start is capped; short output
        // then fails the comparisons instead.
        std::string lines = r.out.substr(std::min(r.out.size(), banner.size()));
        EXPECT_EQ(r.out.substr(0, banner.size()), banner);
        // Without the bound device-tree entry points the locations are the devices'
        // location-information texts, one line each, newest first.
        ASSERT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2) << r.out;
        EXPECT_EQ(lines.find("usb:"), std::string::npos) << r.out;
        EXPECT_NE(lines.find(" COM6 (Quibex Larch) Serial\n"), std::string::npos) << r.out;
        EXPECT_NE(lines.find(" COM3 (Quibex Spruce) Serial\n"), std::string::npos) << r.out;
        EXPECT_LT(lines.find("COM6"), lines.find("COM3"));
    }
    // Gives a connection time to reach the Loader's record before its absence is checked.
    pause_ms(200);
    EXPECT_TRUE(loader_events(loader.events(), "open").empty()) << "list mode reached the Loader";
}

TEST_F(PortsRun, APathHoldingTheListOptionSelectsListMode)
{
    // The folder name puts -L into the program's own path. Nothing is plugged in, so empty output
    // alone would prove little; ending before the 20 s limit is what shows list mode, since the
    // watching mode keeps running.
    std::string odd = dir + "/tools-L";
    ASSERT_EQ(mkdir(odd.c_str(), 0755), 0);
    ASSERT_EQ(symlink(bin("quibex_ports").c_str(), (odd + "/quibex_ports").c_str()), 0);
    child_result r = run_child({odd + "/quibex_ports", "-J2"}, "", 20000, env());
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, "");
}

TEST_F(PortsRun, TheLogReachesTheLoaderAsTool4)
{
    loadersim_run loader;
    ASSERT_TRUE(loader.start({}));
    simpc({"plug", "1", "pid=0x0483", "ver=0x0279", "com=3"});
    start_ports();
    ASSERT_TRUE(wait_docs(1));
    // The log travels apart from standard output, so the document's arrival does not mean that the
    // Loader has its line yet.
    ASSERT_TRUE(wait_until([&] {
        for (const auto& e : loader_events(loader.events(), "log"))
            if (e.text.find("usb_add: usb:0/140000/0/1  COM3 (Quibex Spruce) Serial") == 0) return true;
        return false;
    }, 5000));
    auto logs = loader_events(loader.events(), "log");
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs[0].text, "Begin, version=1.49, high-res time\n");
    for (const auto& e : logs) EXPECT_EQ(e.tool, 4) << e.text;
    EXPECT_TRUE(loader_events(loader.events(), "close").empty()) << "the tool closes its link itself";
}

// Context switches of a process (voluntary and forced), from the kernel's account.
long context_switches(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    long total = 0;
    // The voluntary and nonvoluntary lines both contain the text searched for, and atol skips the
    // tab after the colon. A file that cannot be opened gives 0.
    while (std::getline(f, line))
        if (line.find("ctxt_switches:") != std::string::npos) total += std::atol(line.c_str() + line.find(':') + 1);
    return total;
}

TEST_F(PortsRun, SleepsWhileNothingIsPendingAndPollsOnlyDuringTheGrace)
{
    simpc({"plug", "1", "pid=0x0483", "ver=0x0279", "com=3"});
    start_ports();
    ASSERT_TRUE(wait_docs(1));
    // Lets the work of starting settle, so the next second shows the idle loop.
    pause_ms(300);
    long before = context_switches(ports.pid());
    pause_ms(1000);
    long idle = context_switches(ports.pid()) - before;
    EXPECT_LE(idle, 2) << "the loop woke while nothing was pending";

    simpc({"unplug", "1"});
    // The counted second runs from about 0.2 to 1.2 s after the unplug, inside the 1.6 s grace, so
    // the purge is still pending throughout.
    pause_ms(200);
    before = context_switches(ports.pid());
    pause_ms(1000);
    long polling = context_switches(ports.pid()) - before;
    EXPECT_GE(polling, 5) << "the grace is not being polled";
}

}  // namespace
