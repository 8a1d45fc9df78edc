// The Windows build of quibex_ports under Wine, where no Quibex board is attached: list mode,
// and the normal run with its notification window and its log upload to the stand-in Loader.
//
// Needs QUIBEX_WINDOWS_BIN (the Windows build's bin folder; else the CMake cache variable of
// the same name) and QUIBEX_WINE_TEMPLATE (a warmed Wine prefix with the null graphics
// driver), copied into a prefix per test so that its wineserver sees the test's loopback.
#include "tests/support/child_process.h"
#include "tests/support/loadersim_child.h"
#include "tests/support/wine_sandbox.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>

namespace {

struct PortsWine : ::testing::Test {
    wine_sandbox wine;

    void SetUp() override
    {
        std::string why = wine.prepare("quibex_ports.exe");
        if (!why.empty() && wine.skip()) GTEST_SKIP() << why;
        ASSERT_EQ(why, "");
    }
    std::vector<std::string> wine_env() const { return wine.env(); }
    std::vector<std::string> ports_argv(const std::vector<std::string>& args) const
    {
        return wine.argv("quibex_ports.exe", args);
    }
};

TEST_F(PortsWine, ListModeWithNoBoardsPrintsNothingAndExitsZero)
{
    loadersim_run loader;
    ASSERT_TRUE(loader.start({}));
    for (auto args : {std::vector<std::string>{"-L"}, {"-J2", "-L"}}) {
        child_result r = run_child(ports_argv(args), "", 90000, wine_env());
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.out, "");
    }
    EXPECT_TRUE(loader_events(loader.events(), "open").empty()) << "list mode reached the Loader";
}

TEST_F(PortsWine, TheNormalRunCreatesItsWindowAndUploadsItsLog)
{
    loadersim_run loader;
    ASSERT_TRUE(loader.start({}));
    background_child ports;
    ASSERT_TRUE(ports.start(ports_argv({"-v"}), wine.work_dir() + "/out.txt", wine.work_dir() + "/err.txt", wine_env()));
    auto logged = [&](const std::string& start) {
        for (const auto& e : loader_events(loader.events(), "log"))
            if (e.text.compare(0, start.size(), start) == 0) return true;
        return false;
    };
    // The first scan's shortcut line comes after the window exists and the loop has begun.
    EXPECT_TRUE(wait_until([&] { return logged("nothing new, skipping HID & Ports enum"); }, 60000))
        << read_file(wine.work_dir() + "/err.txt");
    EXPECT_TRUE(logged("Begin, version=1.49, "));
    EXPECT_TRUE(logged("hWnd = "));
    for (const auto& e : loader_events(loader.events(), "log")) EXPECT_EQ(e.tool, 4) << e.text;
    EXPECT_TRUE(ports.running()) << "the normal run ended by itself";
    ports.stop(500);
    std::string out = read_file(wine.work_dir() + "/out.txt");
    EXPECT_EQ(out.substr(0, 26), "quibex_ports, verbose mode");
    EXPECT_EQ(out.find('{'), std::string::npos) << "a document without a board: " << out;
}

}  // namespace
