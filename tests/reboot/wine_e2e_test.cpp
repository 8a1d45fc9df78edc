// The Windows build of quibex_reboot under Wine, where no Quibex board is attached, against the
// Linux stand-in Loader on the test's loopback.
//
// Needs QUIBEX_WINDOWS_BIN (the Windows build's bin folder; else the CMake cache variable of
// the same name) and QUIBEX_WINE_TEMPLATE (a warmed Wine prefix with the null graphics
// driver), copied into a prefix per test so that its wineserver sees the test's loopback.
#include "tests/support/child_process.h"
#include "tests/support/loadersim_child.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>

namespace {

std::string env_or(const char* name, const char* fallback)
{
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

// The console streams of a Windows program write each line feed as CR LF.
std::string crlf(const std::string& lf)
{
    std::string out;
    for (char c : lf) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

struct RebootWine : ::testing::Test {
    std::string windows_bin = env_or("QUIBEX_WINDOWS_BIN", QUIBEX_WINDOWS_BIN);
    std::string template_prefix = env_or("QUIBEX_WINE_TEMPLATE", "");
    std::string dir, prefix;

    void SetUp() override
    {
        if (windows_bin.empty() || !std::filesystem::exists(windows_bin + "/quibex_reboot.exe"))
            GTEST_SKIP() << "no Windows build: set QUIBEX_WINDOWS_BIN to its bin folder";
        if (template_prefix.empty() || !std::filesystem::is_directory(template_prefix))
            GTEST_SKIP() << "no Wine prefix to copy: set QUIBEX_WINE_TEMPLATE to a warmed prefix";
        dir = make_temp_dir("reboot-wine");
        prefix = dir + "/prefix";
        child_result copy = run_child({"/bin/cp", "-a", template_prefix, prefix});
        ASSERT_EQ(copy.exit_status, 0) << copy.err;
    }
    void TearDown() override
    {
        if (!prefix.empty()) run_child({"/usr/bin/wineserver", "-k"}, "", 20000, wine_env());
    }
    std::vector<std::string> wine_env() const
    {
        return {"WINEPREFIX=" + prefix, "WINEDEBUG=-all", "WINEDLLOVERRIDES=mscoree,mshtml="};
    }
    child_result run_reboot(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv = {"/usr/bin/wine", windows_bin + "/quibex_reboot.exe"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_child(argv, "", 90000, wine_env());
    }
};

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
        ASSERT_GE(r.err.size(), no_board.size()) << r.err;
        EXPECT_EQ(r.err.substr(r.err.size() - no_board.size()), no_board) << r.err;
        EXPECT_NE(r.err.find(crlf("location = COM3\n")), std::string::npos) << r.err;
    }
    ASSERT_TRUE(wait_until([&] { return !loader_events(loader.events(), "close").empty(); }, 10000));
    auto events = loader.events();
    for (const std::string& c : loader_texts(events, "cmd")) EXPECT_EQ(c.compare(0, 4, "log:"), 0) << c;
    auto logs = loader_events(events, "log");
    ASSERT_FALSE(logs.empty());
    for (const auto& e : logs) EXPECT_EQ(e.tool, 2) << e.text;
    EXPECT_EQ(logs.back().text, "Disconnect");
    {
        SCOPED_TRACE("-s");
        child_result r = run_reboot({"-s"});
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.err, crlf("No Quibex boards were found on any USB ports on your computer.\n"
                              "Please press the PROGRAM MODE BUTTON on your Quibex to upload your sketch.\n"));
    }
}

TEST_F(RebootWine, PostCompileRunsItAndRelaysItsTextsWhenNoBoardIsAttached)
{
    if (!std::filesystem::exists(windows_bin + "/quibex_post_compile.exe")) GTEST_SKIP() << "no quibex_post_compile.exe";
    std::string build = dir + "/build", tools = dir + "/tools";
    std::filesystem::create_directories(build);
    std::filesystem::create_directories(tools);
    write_file(build + "/sketch.ino.hex", ":0400000001020304F2\n:00000001FF\n");
    std::filesystem::copy_file(windows_bin + "/quibex_reboot.exe", tools + "/quibex_reboot.exe");
    loadersim_run loader;
    ASSERT_TRUE(loader.start({"--dir", build, "--file", "sketch.ino.hex", "--readable", "1", "--auto", "1"}));
    std::string windows_tools = "Z:" + tools;
    for (char& c : windows_tools)
        if (c == '/') c = '\\';
    child_result r = run_child({"/usr/bin/wine", windows_bin + "/quibex_post_compile.exe", "-file=sketch.ino",
                                "-path=" + build, "-tools=" + windows_tools, "-reboot", "-port=COM3"},
                               "", 90000, wine_env());
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 0);  // whatever the child's own result
    // The child's CR LF comes back as LF; the parent's console adds its own CR.
    EXPECT_EQ(r.err, crlf("No Quibex boards were found on any USB ports of your computer.\n"
                          "Please press the PROGRAM MODE BUTTON on your Quibex to upload your sketch.\n"));
    ASSERT_TRUE(wait_until([&] {
        auto e = loader.events();
        return loader_events(e, "open").size() >= 2 && loader_events(e, "close").size() == loader_events(e, "open").size();
    }, 10000));
    bool child_logged = false;
    for (const auto& e : loader_events(loader.events(), "log"))
        if (e.tool == 2 && e.text == "location = COM3\n") child_logged = true;
    EXPECT_TRUE(child_logged) << "the reboot child's log did not reach the Loader";
}

}  // namespace
