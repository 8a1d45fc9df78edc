// The Windows build of quibex_reboot under Wine, where no Quibex board is attached, against the
// Linux stand-in Loader on the test's loopback.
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

// Every test gets its own sandbox, and all runs within one test share it.
struct RebootWine : ::testing::Test {
    wine_sandbox wine;

    void SetUp() override
    {
        std::string why = wine.prepare("quibex_reboot.exe");
        // A setup problem skips the test only if the sandbox allows skipping; otherwise the next
        // line fails with the reason as its message.
        if (!why.empty() && wine.skip()) GTEST_SKIP() << why;
        ASSERT_EQ(why, "");
    }
    std::vector<std::string> wine_env() const { return wine.env(); }
    child_result run_reboot(const std::vector<std::string>& args)
    {
        return run_child(wine.argv("quibex_reboot.exe", args), "", 90000, wine_env());
    }
};

// The steps depend on their order: the first run must find no Loader, so the Loader is started
// after it and then serves the other two runs.
TEST_F(RebootWine, WithNoBoardsTheLoaderIsAskedNothingAndTheRunFails)
{
    {
        SCOPED_TRACE("no Loader");
        child_result r = run_reboot({"-port=COM3", "-portprotocol=serial"});
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.err, crlf("Unable find Quibex Loader.  (r)  Is the Quibex Loader application running?\n"
                              "Is a firewall (eg, ZoneAlarm) blocking localhost communication?\n"));
        EXPECT_EQ(r.out, "");
    }
    loadersim_run loader;
    ASSERT_TRUE(loader.start({"--readable", "1"}));
    {
        SCOPED_TRACE("a Loader");
        child_result r = run_reboot({"-v", "-port=COM3"});
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_status, 1);
        const std::string no_board = crlf("No Quibex boards were found on any USB ports of your computer.\n"
                                          "Please press the PROGRAM MODE BUTTON on your Quibex to upload your sketch.\n");
        // Guards the subtraction below: with a shorter text the unsigned difference would wrap to
        // a huge offset and substr would throw.
        ASSERT_GE(r.err.size(), no_board.size()) << r.err;
        // With -v other text comes first on the error output, so the notice is compared with the
        // end and the location line is searched for anywhere.
        EXPECT_EQ(r.err.substr(r.err.size() - no_board.size()), no_board) << r.err;
        EXPECT_NE(r.err.find(crlf("location = COM3\n")), std::string::npos) << r.err;
    }
    // The Loader's events arrive in their own time; once the close is there, everything sent on
    // that link has been recorded.
    ASSERT_TRUE(wait_until([&] { return !loader_events(loader.events(), "close").empty(); }, 10000));
    auto events = loader.events();
    // compare gives 0 just for the "log:" prefix, so a status read or any other command fails
    // here.
    for (const std::string& c : loader_texts(events, "cmd")) EXPECT_EQ(c.compare(0, 4, "log:"), 0) << c;
    auto logs = loader_events(events, "log");
    // An assertion, because back() below needs at least one entry.
    ASSERT_FALSE(logs.empty());
    for (const auto& e : logs) EXPECT_EQ(e.tool, 2) << e.text;
    EXPECT_EQ(logs.back().text, "Disconnect");
    {
        SCOPED_TRACE("-s");
        child_result r = run_reboot({"-s"});
        EXPECT_EQ(r.exit_status, 1);
        // This text says "on your computer" where the run without -s says "of your computer"; the
        // two must not be merged.
        EXPECT_EQ(r.err, crlf("No Quibex boards were found on any USB ports on your computer.\n"
                              "Please press the PROGRAM MODE BUTTON on your Quibex to upload your sketch.\n"));
    }
}

TEST_F(RebootWine, PostCompileRunsItAndRelaysItsTextsWhenNoBoardIsAttached)
{
    if (!std::filesystem::exists(wine.windows_bin() + "/quibex_post_compile.exe")) GTEST_SKIP() << "no quibex_post_compile.exe";
    std::string build = wine.work_dir() + "/build", tools = wine.work_dir() + "/tools";
    std::filesystem::create_directories(build);
    std::filesystem::create_directories(tools);
    write_file(build + "/sketch.ino.hex", ":0400000001020304F2\n:00000001FF\n");
    // The tool is put in the folder passed as -tools, which is where the parent is told to look
    // for its child.
    std::filesystem::copy_file(wine.windows_bin() + "/quibex_reboot.exe", tools + "/quibex_reboot.exe");
    loadersim_run loader;
    ASSERT_TRUE(loader.start({"--dir", build, "--file", "sketch.ino.hex", "--readable", "1", "--auto", "1"}));
    // Wine maps Z: to the Unix root, so /tmp/t/tools becomes Z:\tmp\t\tools.
    std::string windows_tools = "Z:" + tools;
    for (char& c : windows_tools)
        if (c == '/') c = '\\';
    child_result r = run_child({"/usr/bin/wine", wine.windows_bin() + "/quibex_post_compile.exe", "-file=sketch.ino",
                                "-path=" + build, "-tools=" + windows_tools, "-reboot", "-port=COM3"},
                               "", 90000, wine_env());
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 0);  // whatever the child's own result
    // The child's CR LF comes back as LF; the parent's console adds its own CR.
    EXPECT_EQ(r.err, crlf("No Quibex boards were found on any USB ports of your computer.\n"
                          "Please press the PROGRAM MODE BUTTON on your Quibex to upload your sketch.\n"));
    ASSERT_TRUE(wait_until([&] {
        auto e = loader.events();
        // Equal counts alone are not enough: after the first link has come and gone they are 1 and
        // 1, although another is still to open. At least two opens are required before the counts
        // are compared.
        return loader_events(e, "open").size() >= 2 && loader_events(e, "close").size() == loader_events(e, "open").size();
    }, 10000));
    // The entry is recognised by both tool id 2 and its text, so the parent's own entries do not
    // count.
    bool child_logged = false;
    for (const auto& e : loader_events(loader.events(), "log"))
        if (e.tool == 2 && e.text == "location = COM3\n") child_logged = true;
    EXPECT_TRUE(child_logged) << "the reboot child's log did not reach the Loader";
}

}  // namespace
