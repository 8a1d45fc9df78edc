// The soak: a thousand plug / reboot / unplug cycles on a few sockets of the simulated PC, with
// quibex_ports, two quibex_serialmon (a COM board and an emulated-serial board) and the stand-in
// Loader watching the whole time. At the end every process is alive with its descriptors and
// memory back near where they were, every add document of a location has its gone document, and
// both monitors have relayed every byte both ways, in order.
#include "tests/serialmon/monitor_child.h"
#include "tests/support/child_process.h"
#include "tests/support/json_reader.h"
#include "tests/support/loadersim_child.h"
#include "tests/support/simpc_world.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr int CYCLES = 1000;
const std::vector<std::string> cycle_sockets = {"3", "4", "5"};
// The boards that come and go: a COM board, an emulated-serial board, a COM board without a
// serial number.
const std::vector<std::vector<std::string>> cycle_boards = {
    {"pid=0x0483", "serial=2000010"}, {"pid=0x0486", "serial=2000020"}, {"pid=0x0483", "serial=none"}};

std::string bin(const char* name) { return std::string(QUIBEX_BIN_DIR) + "/" + name; }
std::string loc(const std::string& socket) { return "usb:0/140000/0/" + socket; }

struct usage {
    long fds = -1;
    long rss_kb = -1;
};

usage usage_of(pid_t pid)
{
    usage u;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* d = opendir(dir.c_str())) {
        u.fds = 0;
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') u.fds++;
        closedir(d);
    }
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) u.rss_kb = std::atol(line.c_str() + 6);
    return u;
}

struct Soak : testing::Test {
    simpc_world world;
    loadersim_run loader;
    background_child ports;
    monitor_child com_mon, hid_mon;
    std::string ports_out;

    void SetUp() override
    {
        // Under AddressSanitizer freed memory is held back in a quarantine that would pass for
        // growth here; the programs of the soak keep a small one.
        const char* asan = std::getenv("ASAN_OPTIONS");
        std::string options = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") +
                              "quarantine_size_mb=1:thread_local_quarantine_size_kb=64";
        setenv("ASAN_OPTIONS", options.c_str(), 1);
        ASSERT_TRUE(world.start("soak"));
        ports_out = world.dir + "/ports-out.txt";
    }
    void TearDown() override
    {
        com_mon.stop();
        hid_mon.stop();
        ports.stop(1000);
        loader.child.stop(1000);
    }
    void sim(const std::vector<std::string>& words)
    {
        std::string reply = world.ask(words);
        ASSERT_TRUE(reply.rfind("ok", 0) == 0 || reply.rfind("list", 0) == 0)
            << words[0] << " " << (words.size() > 1 ? words[1] : "") << ": " << reply;
    }
    std::vector<json_value> docs()
    {
        std::vector<json_value> d;
        std::string error;
        for (int look = 0; look < 3; ++look) {
            d.clear();
            if (json_parse_stream(read_file(ports_out), &d, &error)) return d;
            pause_ms(50); // a document in the middle of its write
        }
        ADD_FAILURE() << error;
        return d;
    }
    static bool online(const json_value& d)
    {
        const json_value* o = d.get("online");
        return o && o->kind == json_value::bool_v && o->boolean;
    }
    // The location's last document is its gone document.
    bool gone_at_last(const std::string& where)
    {
        bool seen = false, gone = false;
        for (const json_value& d : docs())
            if (d.str({"address"}) == where) {
                seen = true;
                gone = !online(d);
            }
        return !seen || gone;
    }
    std::map<std::string, usage> usages()
    {
        return {{"simpc", usage_of(world.host_pid())},
                {"loadersim", usage_of(loader.child.pid())},
                {"quibex_ports", usage_of(ports.pid())},
                {"quibex_serialmon (COM)", usage_of(com_mon.pid())},
                {"quibex_serialmon (emulated serial)", usage_of(hid_mon.pid())}};
    }
    // Every cycling board unplugged and each location's gone document out (after the tool's
    // grace), so that two looks at the processes meet them in the same state.
    void settle()
    {
        for (const std::string& s : cycle_sockets) sim({"wait", "absent", s, "timeout=30000"});
        for (const std::string& s : cycle_sockets)
            EXPECT_TRUE(wait_until([&] { return gone_at_last(loc(s)); }, 30000)) << "no gone document at " << loc(s);
        pause_ms(500);
    }
};

TEST_F(Soak, AThousandBoardCyclesLeaveEveryProcessAsItWas)
{
    sim({"plug", "1", "pid=0x0483", "com=20", "serial=1000010"});
    sim({"plug", "2", "pid=0x0486", "serial=1000020"});
    ASSERT_TRUE(loader.start({"--watch-boards"}, 10000, {}, world.env()));
    ASSERT_TRUE(ports.start({bin("quibex_ports")}, ports_out, world.dir + "/ports-err.txt", world.env()));
    ASSERT_TRUE(com_mon.start({bin("quibex_serialmon"), loc("1")}, world.env(), world.dir + "/com-mon-err.txt"));
    ASSERT_TRUE(hid_mon.start({bin("quibex_serialmon"), loc("2")}, world.env(), world.dir + "/hid-mon-err.txt"));
    sim({"wait", "subscribers", "3", "timeout=30000"});
    sim({"wait", "open", "1", "timeout=30000"});
    sim({"wait", "open", "2", "timeout=30000"});

    std::string to_com, to_hid, from_com, from_hid; // board -> monitor, monitor -> board
    int done = 0, round = 0;
    std::map<std::string, usage> start;
    auto one_round = [&] {
        for (size_t i = 0; i < cycle_sockets.size(); i++) {
            std::vector<std::string> plug = {"plug", cycle_sockets[i]};
            plug.insert(plug.end(), cycle_boards[i].begin(), cycle_boards[i].end());
            plug.insert(plug.end(), {"leave_delay=0", "reboot_delay=20"});
            sim(plug);
        }
        // Every eighth round the boards stay in their bootloader until the Loader has seen
        // them; in the others they are unplugged at once.
        bool hold = ++round % 8 == 0;
        size_t online = hold ? loader_events(loader.events(), "board-online").size() : 0;
        for (const std::string& s : cycle_sockets) sim({"reboot", s});
        for (const std::string& s : cycle_sockets) sim({"wait", "bootloader", s, "timeout=30000"});
        if (hold) {
            ASSERT_TRUE(loader.wait_for("board-online", online + cycle_sockets.size(), -1, 30000))
                << "the Loader's watcher missed boards in their bootloader";
        }
        for (const std::string& s : cycle_sockets) sim({"unplug", s});
        done += (int)cycle_sockets.size();
        if (hold) {
            std::string text = "round " + std::to_string(round) + " abcdefghijklmnopqrstuvwxyz0123456789\n";
            sim({"send", "1", "com " + text});
            sim({"send", "2", "hid " + text});
            to_com += "com " + text;
            to_hid += "hid " + text;
            ASSERT_TRUE(com_mon.send("to com " + text));
            ASSERT_TRUE(hid_mon.send("to hid " + text));
            from_com += "to com " + text;
            from_hid += "to hid " + text;
        }
    };
    // A warm-up first: the look at the processes' starting size comes once their caches and
    // the host's tables have been through a few cycles.
    while (done < 48 && !HasFatalFailure()) one_round();
    ASSERT_FALSE(HasFatalFailure());
    settle();
    start = usages();
    while (done < CYCLES + 48 && !HasFatalFailure()) one_round();
    ASSERT_FALSE(HasFatalFailure());
    settle();
    std::map<std::string, usage> end = usages();

    // Every process alive, its descriptors and memory back near where they were.
    EXPECT_TRUE(world.ok({"tree"}));
    EXPECT_TRUE(loader.child.running());
    EXPECT_TRUE(ports.running());
    EXPECT_TRUE(com_mon.running());
    EXPECT_TRUE(hid_mon.running());
    for (auto& kv : start) {
        const usage& a = kv.second;
        const usage& b = end[kv.first];
        std::printf("%s: %ld descriptors, %ld kB resident at the start; %ld and %ld kB after %d cycles\n",
                    kv.first.c_str(), a.fds, a.rss_kb, b.fds, b.rss_kb, CYCLES);
        ASSERT_GT(a.fds, 0) << kv.first;
        EXPECT_LE(b.fds, a.fds + 2) << kv.first << " keeps descriptors";
        EXPECT_LE(b.rss_kb, a.rss_kb + std::max(8192L, a.rss_kb / 4)) << kv.first << " grows";
    }

    // Every add document of a location is followed by its gone document, or the board is
    // still there; a gone document follows an add.
    std::map<std::string, bool> present;
    for (const json_value& d : docs()) {
        std::string where = d.str({"address"});
        if (online(d)) {
            present[where] = true;
        } else {
            EXPECT_TRUE(present[where]) << "a gone document without its add at " << where;
            present[where] = false;
        }
    }
    EXPECT_TRUE(present[loc("1")]);
    EXPECT_TRUE(present[loc("2")]);
    for (const std::string& s : cycle_sockets) EXPECT_FALSE(present[loc(s)]) << "no gone document at " << loc(s);

    // The Loader saw the boards in their bootloader come and go, and none is left online.
    auto events = loader.events();
    EXPECT_FALSE(loader_events(events, "board-online").empty());
    EXPECT_EQ(loader_events(events, "board-online").size(), loader_events(events, "board-offline").size());

    // Each monitor relayed every byte, in order, both ways.
    EXPECT_TRUE(com_mon.wait_out(to_com.size(), 30000));
    EXPECT_TRUE(hid_mon.wait_out(to_hid.size(), 30000));
    EXPECT_EQ(com_mon.out(), to_com);
    EXPECT_EQ(hid_mon.out(), to_hid);
    EXPECT_TRUE(wait_until([&] { return world.received("1") == from_com; }, 30000)) << world.received("1");
    EXPECT_TRUE(wait_until([&] { return world.received("2") == from_hid; }, 30000)) << world.received("2");
}

}  // namespace
