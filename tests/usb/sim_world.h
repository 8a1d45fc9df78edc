// A small simulated PC for the registry's tests: its own host in a temporary directory, the
// control CLI, the device transcript, and hooks that record what the registry announced.
#pragma once

#include "log_lines.h"
#include "tests/support/child_process.h"
#include "usb/usb_registry.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

// One hook call: "add" or "remove", the record, and its loc and port at that moment.
struct hook_call {
    std::string what;
    usb_device* rec;
    std::string loc;
    std::string port;
};
extern std::vector<hook_call> hook_calls;
// Called by the test's usb_add after it is recorded, so a test can act as a program would.
extern void (*on_usb_add)(usb_device* rec);

struct SimWorld : ::testing::Test {
    std::string dir, sock;
    background_child host;

    void SetUp() override
    {
        dir = make_temp_dir("usb");
        sock = dir + "/simpc.sock";
        ASSERT_TRUE(host.start({bin("simpc"), "--socket", sock, "serve", "--transcript", dir + "/devices.txt"},
                               dir + "/simpc-out.txt", dir + "/simpc-err.txt"));
        ASSERT_TRUE(wait_until([&] { return simpc_quiet({"tree"}); }, 5000)) << "simulated PC did not start";
        setenv("QUIBEX_SIM", sock.c_str(), 1);
        log_verbose = 0;
        usb_registry_init(0);
        // Records of an earlier world (when the whole binary runs in one process) go here.
        update_usb_device(0);
        reset_observations();
    }
    void TearDown() override
    {
        on_usb_add = nullptr;
        log_verbose = 0;
        simpc_quiet({"shutdown"});
        host.stop();
    }

    static std::string bin(const char* name) { return std::string(QUIBEX_BIN_DIR) + "/" + name; }

    bool simpc_quiet(std::vector<std::string> args)
    {
        args.insert(args.begin(), {bin("simpc"), "--socket", sock});
        return run_child(args, "", 10000).exit_status == 0;
    }
    std::string simpc(std::vector<std::string> args)
    {
        std::vector<std::string> argv = {bin("simpc"), "--socket", sock};
        argv.insert(argv.end(), args.begin(), args.end());
        child_result r = run_child(argv, "", 15000);
        EXPECT_EQ(r.exit_status, 0) << args[0] << ": " << r.err;
        return r.out;
    }

    void reset_observations()
    {
        log_clear_locked();
        hook_calls.clear();
        transcript_mark = transcript().size();
    }
    // Device transcript lines since the last reset_observations.
    std::vector<std::string> transcript_since_mark() const
    {
        std::vector<std::string> all = transcript();
        if (all.size() <= transcript_mark) return {};
        return std::vector<std::string>(all.begin() + (long)transcript_mark, all.end());
    }
    std::vector<std::string> transcript() const
    {
        std::vector<std::string> lines;
        std::istringstream in(read_file(dir + "/devices.txt"));
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }
    // The transcript lines (since the mark) that hold the word.
    std::vector<std::string> effects(const std::string& word) const
    {
        std::vector<std::string> out;
        for (const std::string& l : transcript_since_mark())
            if (l.find(word) != std::string::npos) out.push_back(l);
        return out;
    }
    // The tree as "simpc tree" lists it: node id and instance id per line, by depth.
    std::vector<std::string> tree() { return split_lines(simpc({"tree"})); }
    // The id of the first tree node whose line holds text; 0 when none.
    devnode node_with(const std::string& text)
    {
        for (const std::string& l : tree())
            if (l.find(text) != std::string::npos) return (devnode)std::strtoul(l.c_str(), nullptr, 10);
        return 0;
    }

    static std::vector<std::string> split_lines(const std::string& text)
    {
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }

    // The hook calls as "add LOC PORT" / "remove LOC".
    static std::vector<std::string> calls()
    {
        std::vector<std::string> out;
        for (const hook_call& c : hook_calls)
            out.push_back(c.what == "add" ? "add " + c.loc + " " + c.port : "remove " + c.loc);
        return out;
    }
    static usb_device* record_at(const std::string& loc)
    {
        for (usb_device* r = usb_registry_records(); r; r = r->next)
            if (loc == r->loc) return r;
        return nullptr;
    }

private:
    size_t transcript_mark = 0;
};
