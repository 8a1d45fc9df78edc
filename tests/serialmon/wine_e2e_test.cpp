// The Windows build of quibex_serialmon under Wine, where no Quibex board is attached: the
// usage line, and a run with a location that waits, without spinning, until it is killed,
// before and after its standard input is closed.
//
// Needs QUIBEX_WINDOWS_BIN (the Windows build's bin folder; else the CMake cache variable of
// the same name) and QUIBEX_WINE_TEMPLATE (a warmed Wine prefix with the null graphics
// driver), copied into a prefix per test so that its wineserver sees the test's loopback.
#include "monitor_child.h"

#include "tests/support/child_process.h"
#include "tests/support/loadersim_child.h"
#include "tests/support/wine_sandbox.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>

namespace {

// stderr is in text mode on Windows: its line ends come as CR LF.
std::string lf_lines(std::string text)
{
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
}

// User and system CPU seconds of a process so far.
double cpu_seconds(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i)
        if (i >= 14) ticks += std::stod(field);
    return ticks / (double)sysconf(_SC_CLK_TCK);
}

struct SerialmonWine : ::testing::Test {
    wine_sandbox wine;

    void SetUp() override
    {
        std::string why = wine.prepare("quibex_serialmon.exe");
        if (!why.empty() && wine.skip()) GTEST_SKIP() << why;
        ASSERT_EQ(why, "");
    }
    std::vector<std::string> wine_env() const { return wine.env(); }
    std::vector<std::string> monitor_argv(const std::vector<std::string>& args) const
    {
        return wine.argv("quibex_serialmon.exe", args);
    }
};

TEST_F(SerialmonWine, WithoutALocationItPrintsTheUsageLineAndExits1)
{
    child_result r = run_child(monitor_argv({}), "", 90000, wine_env());
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(lf_lines(r.err), "Usage: quibex_serialmon [-v] <usblocation>\n");
    EXPECT_EQ(r.out, "");
}

TEST_F(SerialmonWine, WithALocationAndNoBoardsItWaitsWithoutSpinningUntilKilled)
{
    loadersim_run loader;
    ASSERT_TRUE(loader.start({}));
    monitor_child mon;
    std::string err_path = wine.work_dir() + "/err.txt";
    // Standard input a pipe that stays open with nothing in it, as the IDE leaves it.
    ASSERT_TRUE(mon.start(monitor_argv({"-v", "usb:0/140000/0/1"}), wine_env(), err_path));
    auto logged = [&](const std::string& start) {
        for (const auto& e : loader_events(loader.events(), "log"))
            if (e.text.compare(0, start.size(), start) == 0) return true;
        return false;
    };
    // The first scan's upload comes once the window exists and the loop has begun.
    ASSERT_TRUE(wait_until([&] { return logged("nothing new, skipping HID & Ports enum"); }, 60000))
        << read_file(err_path);
    std::string err = lf_lines(read_file(err_path));
    EXPECT_EQ(err.find("quibex_serialmon, cmdline='"), 0u) << err;
    EXPECT_NE(err.find("usb:0/140000/0/1'\nlistening for location: usb:0/140000/0/1\n"), std::string::npos) << err;
    EXPECT_NE(err.find("\nhWnd = "), std::string::npos) << err;
    EXPECT_TRUE(logged("Begin, version=1.49"));
    EXPECT_TRUE(logged("listening for location: usb:0/140000/0/1"));
    for (const auto& e : loader_events(loader.events(), "log")) EXPECT_EQ(e.tool, 5) << e.text;

    double before = cpu_seconds(mon.pid());
    pause_ms(3000);
    double used = cpu_seconds(mon.pid()) - before;
    EXPECT_TRUE(mon.running()) << "the monitor ended by itself";
    EXPECT_GE(before, 0);
    EXPECT_LT(used, 0.5) << "CPU seconds in 3 s of waiting";
    EXPECT_EQ(mon.out(), "");

    // Standard input closed by the IDE: Windows reports a broken pipe, which ends the monitor
    // with status 1; Wine reads the end of a pipe as 0 bytes, again and again, which must not
    // become a spin.
    mon.close_stdin();
    before = cpu_seconds(mon.pid());
    pause_ms(3000);
    if (mon.running()) {
        EXPECT_LT(cpu_seconds(mon.pid()) - before, 0.5) << "CPU seconds in 3 s after stdin closed";
        EXPECT_EQ(mon.stop(), 128 + 9);
    } else {
        EXPECT_EQ(mon.wait_exit(0), 1);
        EXPECT_NE(lf_lines(read_file(err_path)).find("\ntoo many stdin errors, quitting\n"), std::string::npos);
    }
}

}  // namespace
