// The Windows build of the stand-in under Wine, met by the Linux runtime on the same loopback:
// its listeners sit where the port search looks (or, on all interfaces, where it does not), and
// it greets, answers and decodes a log batch as the Linux build does, and its board watcher
// runs on a machine without boards.
//
// Needs QUIBEX_WINDOWS_BIN (the Windows build's bin folder; else the CMake cache variable of the
// same name) and QUIBEX_WINE_TEMPLATE (a warmed Wine prefix). The prefix is copied, so that the
// wineserver lives in this test's network namespace.
#include "loader_e2e.h"
#include "tests/support/wine_sandbox.h"

#include <cstdlib>
#include <filesystem>

namespace {

using strings = std::vector<std::string>;

struct WineLoader : LoaderE2E {
    wine_sandbox wine;

    void SetUp() override
    {
        LoaderE2E::SetUp();
        std::string why = wine.prepare("loadersim.exe");
        if (!why.empty() && wine.skip()) GTEST_SKIP() << why;
        ASSERT_EQ(why, "");
    }
    std::vector<std::string> env() const { return wine.env(); }
    std::vector<std::string> program() const { return wine.argv("loadersim.exe"); }
};

TEST_F(WineLoader, TheWindowsStandInIsFoundOnLoopbackOnlyAndServesALink)
{
    loadersim_run everywhere;
    ASSERT_TRUE(everywhere.start({"--any-interface"}, 60000, program(), env()));
    // Watching a machine without boards: its scans find none, so the status counts stay 0.
    ASSERT_TRUE(sim.start({"--port", "25981", "--version", "1.61", "--watch-boards"}, 60000, program(), env()));
    ASSERT_EQ(loader_open(), 1);
    EXPECT_EQ(loader_minor, 61);
    EXPECT_EQ(command_ok("comment: from Linux"), 1);
    ASSERT_EQ(loader_wait_idle(), 1);
    tool_id = 5;
    log_printf("tab\there\n");
    loader_close();

    auto ev = events_after("close", 1, 1);
    EXPECT_EQ(loader_texts(ev, "greet", 1), strings{"Quibex Loader 1.61"});
    EXPECT_EQ(loader_texts(ev, "cmd", 1), (strings{"comment: from Linux", "status", "log:4"}));
    EXPECT_EQ(loader_texts(ev, "log", 1),
              (strings{"Sending command: comment: from Linux\n", "Status: 0, 0, 0, 0, 0, 0, , \n", "tab\there\n",
                       "Disconnect"}));
    EXPECT_EQ(loader_events(ev, "log", 1).back().tool, 5);
    EXPECT_EQ(loader_texts(ev, "watch"), strings{"every 100 ms"});
    EXPECT_TRUE(loader_events(ev, "board-online").empty());
    EXPECT_TRUE(loader_events(everywhere.events(), "open").empty());
    EXPECT_EQ(loader_texts(everywhere.events(), "listen"), strings{"0.0.0.0:3149"});
}

}  // namespace
