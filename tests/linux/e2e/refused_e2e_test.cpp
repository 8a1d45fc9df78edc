// The native programs when the system refuses a board's node (no udev rule gave the user
// access): one message naming the rules to install, once, on standard error; no spin, no crash.
#include "board_end.h"

#include "tests/serialmon/monitor_child.h"
#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>

namespace {

using testbed::Board;

const char rules[] = "60-quibex-boards.rules";

long count_of(const std::string& text, const std::string& what)
{
    long n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
    return n;
}

struct Refused : testing::Test {
    rig r;
    std::string dir = make_temp_dir("native-refused");
    std::string err_path = dir + "/err";

    // The node's mode refuses everyone, and the programs this test starts run as root without
    // the capabilities that pass over a mode (each test is a process of its own).
    void refuse(const std::string& node_file)
    {
        ASSERT_EQ(chmod(node_file.c_str(), 0), 0) << node_file;
        for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) ASSERT_EQ(prctl(PR_CAPBSET_DROP, cap, 0, 0, 0), 0);
    }
    // The file behind a board's node: the pty's terminal side for a tty, umockdev's own node
    // for hidraw.
    std::string node_file(const std::string& socket)
    {
        const testbed::Plugged* p = r.m.at(socket);
        if (!p->tty.empty()) return ptsname(r.m.tty_master(socket));
        return r.m.root() + p->hidraws.back();
    }
    void TearDown() override
    {
        if (HasFailure()) std::fprintf(stderr, "stderr:\n%s\n", read_file(err_path).c_str());
    }
};

struct RefusedPort : Refused, testing::WithParamInterface<Personality> {};

TEST_P(RefusedPort, SerialMonitorSaysOnceWhichRulesToInstallAndWaitsAsleep)
{
    r.plug("1", GetParam().board);
    refuse(node_file("1"));
    monitor_child mon;
    ASSERT_TRUE(mon.start({rig::bin("quibex_serialmon"), location_of("1")}, {}, err_path));
    ASSERT_TRUE(wait_until([&] { return read_file(err_path).find(rules) != std::string::npos; }, 10000));
    long cpu0 = process_cpu_ms(mon.pid());
    pause_ms(2000); // a retry loop without a wait would burn this whole time
    EXPECT_TRUE(mon.running());
    EXPECT_LT(process_cpu_ms(mon.pid()) - cpu0, 400) << "CPU ms in 2 s";
    std::string err = read_file(err_path);
    EXPECT_EQ(count_of(err, rules), 1) << err;
    EXPECT_EQ(err.find("Opened "), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Native, RefusedPort, testing::ValuesIn(serial_personalities), personality_name());

// The list's HID probe meets the refusal on both HID interfaces of the board: still one message.
TEST_F(Refused, PortListSaysOnceWhichRulesToInstallAndStillEnds)
{
    r.plug("1", Board{testbed::PID_SEREMU, 0x0280, "4000020"});
    ASSERT_EQ(chmod((r.m.root() + r.m.at("1")->hidraws.front()).c_str(), 0), 0);
    refuse(node_file("1"));
    child_result list = run_child({rig::bin("quibex_ports"), "-L"}, "", 20000);
    EXPECT_FALSE(list.timed_out);
    EXPECT_EQ(list.exit_status, 0) << list.err;
    EXPECT_EQ(count_of(list.err, rules), 1) << list.err;
    EXPECT_LT(list.cpu_ms, 2000);
}

} // namespace
