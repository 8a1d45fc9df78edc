// The real programs against hostile Loaders: garbage, floods, lines and replies without end,
// numbers out of range, links closed halfway, a Loader that never speaks. Each run must end (or
// keep working) within its bound, with the outcome the tool gives any Loader that fails it,
// and without spinning: its CPU time stays far below its wall time.
#include "hostile_loader.h"

#include "tests/serialmon/monitor_child.h"
#include "tests/support/child_process.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/simpc_world.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using script = std::function<void(int sock)>;

const std::string greeting = "Quibex Loader 1.50\n";

std::string bin(const char* name) { return std::string(QUIBEX_BIN_DIR) + "/" + name; }

// Sends chunk every gap_ms whatever the tool does, until the link fails or max_ms passed.
void flood(int sock, const std::string& chunk, int gap_ms, int max_ms = 60000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
    while (std::chrono::steady_clock::now() < end && peer_send(sock, chunk))
        std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
}

script loader(command_hook hook = nullptr) { return [hook](int s) { serve_like_loader(s, greeting, hook); }; }

// A Loader that misbehaves on one kind of command only (all of them when nth is -1).
script loader_on(const std::string& kind, int nth, std::function<hook_result(int, const std::string&)> act)
{
    return loader([=](int s, const std::string& cmd, int n) {
        if (cmd.compare(0, kind.size(), kind) != 0 || (nth >= 0 && n != nth)) return hook_result::ordinary;
        return act(s, cmd);
    });
}

script status_with(const std::string& from, const std::string& to)
{
    return loader_on("status", -1, [=](int s, const std::string&) {
        std::string block = status_lines();
        block.replace(block.find(from), from.size(), to);
        peer_send(s, block + "EOT\n");
        return hook_result::handled;
    });
}

const script never_speaks = [](int s) { peer_read_all(s, 60000); };
// A greeting that goes on without a line feed: its start passes as a greeting (an over-long line
// is cut), the rest must be skipped by the next read, which has to end at its time limit.
script greeting_without_end(size_t chunk, int gap_ms)
{
    return [=](int s) {
        peer_send(s, "Quibex Loader 1.50 ");
        flood(s, std::string(chunk, 'x'), gap_ms);
    };
}
const script garbage_flood = [](int s) { flood(s, std::string("\xff\x00\x01garbage\x7f", 12), 5); };

struct hostile_case {
    const char* name;
    const char* program;  // "post_compile" or "reboot"
    script peer;
    int exit_status;
    const char* err_has;  // on standard error ("" for nothing at all)
    const char* out_has;  // on standard output
    int bound_ms;
    script second = nullptr;  // a Loader on the second port, 25981, when given
};

const char* const no_loader = "Could not start Quibex Loader application!";
const char* const no_comment = "Quibex Loader error responding to comment (p)\n";
const char* const no_status = "Error reading Quibex Loader status!  (tpc)";
const char* const no_show = "Quibex Loader error responding to show message (r)\n";

const hostile_case cases[] = {
    {"GarbageAndNulBytesInTheGreeting", "post_compile",
     [](int s) { serve_like_loader(s, std::string("\xff\x00\x01Quibex Loader 1.50\x00\n", 23)); }, 1, no_loader,
     "", 15000},
    {"NulBytesInAReply", "post_compile",
     loader_on("comment", 0, [](int s, const std::string&) {
         peer_send(s, std::string("\0Ok\n", 4));
         return hook_result::handled;
     }),
     1, no_comment, "", 15000},
    {"GarbageAndNulLinesInsideAStatusReply", "post_compile",
     loader_on("status", -1, [](int s, const std::string&) {
         std::string junk("\xff\xfe\0\x01\n\0state:1\n", 14);
         peer_send(s, junk + status_lines() + junk + "EOT\n");
         return hook_result::handled;
     }),
     0, "", "", 15000},
    // What a wrong first candidate sent must not reach the greeting of the Loader after it.
    {"AFirstCandidateWithALineWithoutEnd", "post_compile", [](int s) { peer_send(s, std::string(5000, 'z')); peer_read_all(s); },
     0, "", "", 15000, loader()},
    {"AFirstCandidateThatLeavesPartOfALine", "post_compile", [](int s) { peer_send(s, "Hello\nxyz"); peer_read_all(s); },
     0, "", "", 15000, loader()},
    {"AVersionBeyondTheRangeOfInt", "post_compile",
     [](int s) { serve_like_loader(s, "Quibex Loader 4294967297.42\n"); }, 1, no_loader, "", 15000},
    {"ANegativeVersion", "post_compile", [](int s) { serve_like_loader(s, "Quibex Loader -1.50\n"); }, 1,
     "Found Quibex Loader version -1.50, but the minimum required is 1.42.\n", "", 15000},
    {"EveryByteInASegmentOfItsOwn", "post_compile",
     [](int s) {
         if (!send_byte_by_byte(s, greeting, 2)) return;
         serve_like_loader(s, "", [](int s, const std::string& cmd, int) {
             if (cmd.compare(0, 4, "log:") == 0) return hook_result::ordinary;
             send_byte_by_byte(s, cmd == "status" ? status_lines() + "EOT\n" : "Ok\n", 2);
             return hook_result::handled;
         });
     },
     0, "", "", 20000},
    {"AGreetingLineWithoutEnd", "post_compile", greeting_without_end(4096, 10), 1, no_comment, "", 20000},
    {"AFastFloodAfterTheGreetingWithoutLineFeeds", "post_compile", greeting_without_end(65536, 10), 1, no_comment, "",
     20000},
    {"ASlowFloodForAReply", "post_compile",
     loader_on("comment", 0, [](int s, const std::string&) {
         flood(s, "x", 50);
         return hook_result::close_link;
     }),
     1, no_comment, "", 20000},
    // Longer than the receive buffer: its start is the reply, and it is not "Ok".
    {"AnOverlongReply", "post_compile",
     loader_on("comment", 0, [](int s, const std::string&) {
         flood(s, std::string(65536, 'x'), 10);
         return hook_result::close_link;
     }),
     1, no_comment, "", 20000},
    // The first reply never reaches its end; the query is sent again and answered.
    {"AStatusReplyThatNeverEnds", "post_compile",
     loader_on("status", 0, [](int s, const std::string&) {
         send_until_spoken_to(s, "noise\n", 500);
         return hook_result::handled;
     }),
     0, "", "", 50000},
    {"ThousandsOfLinesInAStatusReply", "post_compile",
     loader_on("status", -1, [](int s, const std::string&) {
         std::string lines;
         for (int i = 0; i < 5000; ++i) lines += "colour:blue\n";
         peer_send(s, lines + status_lines() + "EOT\n");
         return hook_result::handled;
     }),
     0, "", "", 20000},
    {"AHugeCountInEveryStatus", "post_compile", status_with("online_count:0", "online_count:99999999999"), 1, "",
     no_status, 15000},
    {"ANegativeCountInEveryStatus", "post_compile", status_with("offline_count:0", "offline_count:-1"), 1, "",
     no_status, 15000},
    // A repeated key overwrites: busy and automatic first, idle and manual at the end.
    {"DuplicateKeysTheLastOneCounts", "post_compile", status_with("readable:1\n", "readable:1\nstate:1\nauto:1\n"),
     0, "", "", 15000},
    {"ClosedMidLine", "post_compile",
     loader_on("comment", 0, [](int s, const std::string&) {
         peer_send(s, "O");
         return hook_result::close_link;
     }),
     1, no_comment, "", 15000},
    {"ClosedMidStatus", "post_compile",
     loader_on("status", 0, [](int s, const std::string&) {
         peer_send(s, "readable:1\nauto:0\nonl");
         return hook_result::close_link;
     }),
     1, "", no_status, 15000},
    // The log stays for the next upload, which connects again.
    {"ClosedMidUpload", "post_compile",
     loader_on("log", 0, [](int s, const std::string&) {
         std::string part;
         peer_read_bytes(s, part, 20);
         return hook_result::close_link;
     }),
     0, "", "", 15000},
    {"AcceptsAndNeverSpeaks", "post_compile", never_speaks, 1, no_loader, "", 25000},

    {"AcceptsAndNeverSpeaks", "reboot", never_speaks, 1, "Unable find Quibex Loader.  (r)  ", "", 25000},
    {"AGreetingLineWithoutEnd", "reboot", greeting_without_end(4096, 10), 1, no_show, "", 25000},
    {"ASlowFloodForAReply", "reboot",
     loader_on("show", 0, [](int s, const std::string&) {
         flood(s, "x", 50);
         return hook_result::close_link;
     }),
     1, no_show, "", 25000},
    {"ANegativeVersion", "reboot", [](int s) { serve_like_loader(s, "Quibex Loader -1.50\n"); }, 1,
     "Found Quibex Loader version -1.50, but the minimum required is 1.42.\n", "", 15000},
    {"AHugeCountInEveryStatus", "reboot", status_with("online_count:0", "online_count:4294967296"), 1, "",
     no_status, 15000},
    {"ClosedMidStatus", "reboot",
     loader_on("status", 0, [](int s, const std::string&) {
         peer_send(s, "readable:1\nauto:0\nonl");
         return hook_result::close_link;
     }),
     1, "", no_status, 15000},
};

// Test names and failure messages show a case by its name.
void PrintTo(const hostile_case& c, std::ostream* os) { *os << c.program << " " << c.name; }

// Far below: a third of the wall time, and a little for start-up.
void expect_no_spin(long long cpu_ms, long long wall_ms)
{
    ASSERT_GE(cpu_ms, 0);
    EXPECT_LT(cpu_ms, wall_ms / 3 + 300) << "CPU ms " << cpu_ms << " in " << wall_ms << " ms";
}

struct HostileLoader : ::testing::TestWithParam<hostile_case> {};

TEST_P(HostileLoader, TheRunEndsInTimeWithTheToolsOwnOutcomeAndNoSpin)
{
    const hostile_case& c = GetParam();
    scripted_peer peer(3149, c.peer);
    ASSERT_TRUE(peer.listening());
    std::unique_ptr<scripted_peer> second;
    if (c.second) second = std::make_unique<scripted_peer>(25981, c.second);
    std::string root = make_temp_dir("hostile");
    std::vector<std::string> argv, env;
    simpc_world world;
    if (std::string(c.program) == "post_compile") {
        // No Loader in the tools folder: starting one fails at once.
        argv = {bin("quibex_post_compile"), "-file=sketch.ino", "-path=" + root, "-tools=" + root};
    } else {
        ASSERT_TRUE(world.start("hostile"));
        ASSERT_TRUE(world.ok({"plug", "3", "pid=0x0483", "serial=1000001", "com=3"}));
        argv = {bin("quibex_reboot"), "-port=usb:0/140000/0/3", "-portprotocol=Quibex"};
        env = world.env();
    }
    child_result r = run_child(argv, "", c.bound_ms + 30000, env);
    ASSERT_FALSE(r.timed_out) << "still running after " << r.wall_ms << " ms";
    EXPECT_EQ(r.exit_status, c.exit_status) << r.err << r.out;
    if (*c.err_has) EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
    else EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find(c.out_has), std::string::npos) << r.out;
    EXPECT_LT(r.wall_ms, c.bound_ms);
    expect_no_spin(r.cpu_ms, r.wall_ms);
    EXPECT_GE(peer.links(), 1);
    if (second) {
        EXPECT_GE(second->links(), 1);  // the conversation went to the Loader after it
    }
}

std::string case_name(const ::testing::TestParamInfo<hostile_case>& p)
{
    return std::string(p.param.program == std::string("reboot") ? "Reboot_" : "PostCompile_") + p.param.name;
}

INSTANTIATE_TEST_SUITE_P(Runs, HostileLoader, ::testing::ValuesIn(cases), case_name);

// The two programs that run until the IDE ends them upload their log after each pass: a hostile
// Loader must neither stop their work nor make them spin.
struct lasting_case {
    const char* name;
    script peer;
};

const lasting_case lasting_cases[] = {
    {"AcceptsAndNeverSpeaks", never_speaks},
    {"AGreetingLineWithoutEnd", greeting_without_end(4096, 10)},
    {"GarbageWithoutLineFeeds", garbage_flood},
    {"ASlowFloodAfterTheGreeting", [](int s) {
         peer_send(s, greeting);
         flood(s, "x", 50);
     }},
    {"ClosedMidUpload", loader_on("log", -1, [](int s, const std::string&) {
         std::string part;
         peer_read_bytes(s, part, 20);
         return hook_result::close_link;
     })},
};

void PrintTo(const lasting_case& c, std::ostream* os) { *os << c.name; }

struct LastingRun : ::testing::TestWithParam<lasting_case> {
    simpc_world world;
    std::unique_ptr<scripted_peer> peer;
    void SetUp() override
    {
        ASSERT_TRUE(world.start("hostile-lasting"));
        peer = std::make_unique<scripted_peer>(3149, GetParam().peer);
        ASSERT_TRUE(peer->listening());
    }
};

const int lasting_bound_ms = 20000;

TEST_P(LastingRun, PortsStillReportsABoardAndDoesNotSpin)
{
    std::string dir = make_temp_dir("hostile-ports");
    background_child ports;
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(ports.start({bin("quibex_ports"), "-J2"}, dir + "/out.txt", dir + "/err.txt", world.env()));
    ASSERT_TRUE(world.ok({"wait", "subscribers", "1", "timeout=15000"}));
    ASSERT_TRUE(world.ok({"plug", "1", "pid=0x0483", "serial=1000001", "com=3"}));
    EXPECT_TRUE(wait_until([&] { return read_file(dir + "/out.txt").find("usb:0/140000/0/1") != std::string::npos; },
                           lasting_bound_ms))
        << read_file(dir + "/out.txt");
    pause_ms(2000);  // a while longer with the hostile Loader
    // The link's own failure texts go to standard error: standard output holds documents only.
    EXPECT_EQ(read_file(dir + "/out.txt").find("but r="), std::string::npos) << read_file(dir + "/out.txt");
    long long cpu = process_cpu_ms(ports.pid());
    long long wall = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(ports.running());
    expect_no_spin(cpu, wall);
    ports.stop(500);
    EXPECT_GE(peer->links(), 1);
}

TEST_P(LastingRun, SerialmonStillRelaysAndDoesNotSpin)
{
    ASSERT_TRUE(world.ok({"plug", "1", "pid=0x0483", "com=3", "mode=echo"}));
    std::string dir = make_temp_dir("hostile-serialmon");
    monitor_child mon;
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(mon.start({bin("quibex_serialmon"), "usb:0/140000/0/1"}, world.env(), dir + "/err.txt"));
    ASSERT_TRUE(mon.send("ping"));
    EXPECT_TRUE(wait_until([&] { return mon.out().find("ping") != std::string::npos; }, lasting_bound_ms))
        << mon.out() << read_file(dir + "/err.txt");
    pause_ms(2000);
    // Standard output carries the board's bytes and nothing else: a failed upload's text
    // ("send 16 but r=-1") goes to standard error.
    EXPECT_EQ(mon.out(), "ping") << read_file(dir + "/err.txt");
    long long cpu = process_cpu_ms(mon.pid());
    long long wall = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(mon.running());
    expect_no_spin(cpu, wall);
    mon.stop();
    EXPECT_GE(peer->links(), 1);
}

INSTANTIATE_TEST_SUITE_P(Runs, LastingRun, ::testing::ValuesIn(lasting_cases),
                         [](const ::testing::TestParamInfo<lasting_case>& p) { return std::string(p.param.name); });

}  // namespace
