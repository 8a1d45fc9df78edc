// The Windows build under Wine: the same hand-over against the stand-in Loader, the Windows
// stand-in Loader opened through the shell as the tools directory's quibex.exe, and a Windows
// reboot child with its standard error relayed.
//
// Needs QUIBEX_WINDOWS_BIN (the Windows build's bin folder; else the CMake cache variable of
// the same name) and QUIBEX_WINE_TEMPLATE (a warmed Wine prefix with the null graphics
// driver). Each test copies the template into a prefix of its own, so that its wineserver lives
// in the test's network namespace and sees the test's Loader.
#include "post_compile_e2e.h"
#include "tests/support/loadersim_child.h"
#include "tests/support/wine_sandbox.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>

namespace {

struct WineRun : ::testing::Test {
    post_compile_world w;
    wine_sandbox wine;

    void SetUp() override
    {
        std::string why = wine.prepare("quibex_post_compile.exe");
        if (!why.empty() && wine.skip()) GTEST_SKIP() << why;
        ASSERT_EQ(why, "");
    }
    std::vector<std::string> wine_env(const std::vector<std::string>& more = {}) const { return wine.env(more); }
    // The Windows name of a folder of this machine.
    static std::string windows_path(std::string p)
    {
        for (char& c : p)
            if (c == '/') c = '\\';
        return "Z:" + p;
    }
    child_result run_windows(const std::vector<std::string>& args, const std::vector<std::string>& env = {})
    {
        return run_child(wine.argv("quibex_post_compile.exe", args), "", 90000, wine_env(env));
    }
    // The same with the streams going to files: a program that the run opens through the shell
    // may inherit them under Wine and hold them open after the run has ended.
    child_result run_windows_to_files(const std::vector<std::string>& args, const std::vector<std::string>& env)
    {
        std::vector<std::string> argv = wine.argv("quibex_post_compile.exe", args);
        background_child run;
        child_result r;
        if (!run.start(argv, w.root + "/out.txt", w.root + "/err.txt", wine_env(env))) return r;
        r.timed_out = !wait_until([&] { return !run.running(); }, 90000);
        r.exit_status = run.stop();
        r.out = read_file(w.root + "/out.txt");
        r.err = read_file(w.root + "/err.txt");
        return r;
    }
    void copy_tool(const std::string& from, const std::string& to) const
    {
        std::filesystem::copy_file(wine.windows_bin() + "/" + from, w.tools + "/" + to,
                                   std::filesystem::copy_options::overwrite_existing);
    }
};

TEST_F(WineRun, HandsOverToTheLoaderAndRelaysTheRebootChild)
{
    w.hex_file("sketch.ino.hex");
    copy_tool("reboot_standin.exe", "quibex_reboot.exe");
    loadersim_run loader;
    ASSERT_TRUE(loader.start({}));
    // The Loader reads the path in its own terms; the tools directory is a Windows path.
    std::string tools = windows_path(w.tools);
    child_result r = run_windows({"-file=sketch.ino", "-path=" + w.build, "-tools=" + tools, "-reboot",
                                  "-port=usb:0/140000/0/3", "-portlabel=a\"b\\"},
                                 {"QUIBEX_STANDIN_STDERR=one\\r\\ntwo\\r\\n\\r\\r", "QUIBEX_STANDIN_EXIT=3"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, "");
    // Carriage returns removed from what the child wrote; the parent's console adds its own.
    EXPECT_EQ(r.err, crlf("arg[0]=" + tools + "\\quibex_reboot.exe\n"
                          "arg[1]=quibex_reboot.exe\n"
                          "arg[2]=-port=usb:0/140000/0/3\n"
                          "arg[3]=-portlabel=a\"b\\\n"
                          "one\ntwo\n"));
    wait_until([&] {
        auto e = loader.events();
        return loader_events(e, "close").size() == loader_events(e, "open").size();
    }, 5000);
    auto events = loader.events();
    EXPECT_EQ(commands_without_log(events),
              (std::vector<std::string>{"comment: Quibexkit 1.49 - WINDOWS (quibex_post_compile)", "status",
                                        "dir:" + w.build + "\\", "file:sketch.ino.hex", "status", "auto:on"}));
    std::vector<std::string> log = post_compile_log(events);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front().compare(0, 21, "Begin, version=1.49, "), 0) << log.front();
    EXPECT_EQ(log.back(), "Running quibex_reboot: \"" + tools +
                              "\\quibex_reboot.exe\" quibex_reboot.exe \"-port=usb:0/140000/0/3\" "
                              "\"-portlabel=a\\\"b\\\\\"");
}

TEST_F(WineRun, EveryByteOfAChildThatWritesFarMoreThanAPipeHoldsIsRelayed)
{
    // The child's last bytes are still in the pipe when it ends.
    w.hex_file("sketch.ino.hex");
    copy_tool("reboot_standin.exe", "quibex_reboot.exe");
    loadersim_run loader;
    ASSERT_TRUE(loader.start({}));
    std::string tools = windows_path(w.tools);
    const int lines = 20000;
    child_result r = run_windows({"-file=sketch.ino", "-path=" + w.build, "-tools=" + tools, "-reboot"},
                                 {"QUIBEX_STANDIN_STDERR=a line of the child's log\\r\\n",
                                  "QUIBEX_STANDIN_REPEAT=" + std::to_string(lines)});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 0);
    std::string want = "arg[0]=" + tools + "\\quibex_reboot.exe\narg[1]=quibex_reboot.exe\n";
    for (int i = 0; i < lines; ++i) want += "a line of the child's log\n";
    EXPECT_EQ(r.err.size(), crlf(want).size());
    EXPECT_TRUE(r.err == crlf(want)) << "the relayed bytes differ";
}

TEST_F(WineRun, RefusesALineBreakAndACommandLineThatDoesNotFitBeforeTheLoaderHearsAnything)
{
    w.hex_file("sketch.ino.hex");
    copy_tool("reboot_standin.exe", "quibex_reboot.exe");
    loadersim_run loader;
    ASSERT_TRUE(loader.start({}));
    std::string tools = windows_path(w.tools);
    struct {
        std::vector<std::string> args;
        std::string refusal;
    } cases[] = {
        {{"-file=s\nauto:off\nshow:x"},
         "The value of -file= holds a line break (carriage return or line feed); refused.\n"},
        {{"-reboot", "-board=" + std::string(8100, 'b'), "-port=usb:0/140000/0/3", "-portprotocol=Quibex"},
         "The quibex_reboot command line would be longer than 8191 bytes; refused.\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.refusal);
        std::vector<std::string> args = {"-file=sketch.ino", "-path=" + w.build, "-tools=" + tools};
        args.insert(args.end(), c.args.begin(), c.args.end());
        child_result r = run_windows(args);
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.err, crlf(c.refusal) + "quit");  // the child never ran
    }
    wait_until([&] {
        auto e = loader.events();
        return loader_events(e, "close").size() == loader_events(e, "open").size();
    }, 5000);
    EXPECT_EQ(commands_without_log(loader.events()), std::vector<std::string>{});
}

TEST_F(WineRun, ShellRefusalWithoutALoaderExecutable)
{
    std::string tools = windows_path(w.tools);
    child_result r = run_windows({"-file=sketch.ino", "-path=" + w.build, "-tools=" + tools});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, crlf("Opening Quibex Loader...\nCould not start Quibex Loader application! (r=2)\n"
                          "  attempted: " + tools + "\\quibex.exe\n") + "quit");
}

TEST_F(WineRun, OpensTheWindowsLoaderThroughTheShell)
{
    w.hex_file("sketch.ino.hex");
    copy_tool("loadersim.exe", "quibex.exe");
    std::string transcript = w.root + "/transcript.txt";
    std::string tools = windows_path(w.tools);
    child_result r = run_windows_to_files({"-file=sketch.ino", "-path=" + w.build, "-tools=" + tools},
                                          {"LOADERSIM_OPTIONS=--auto 1 --transcript " + windows_path(transcript)});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, crlf("Opening Quibex Loader...\n"));
    wait_until([&] {
        auto e = loader_transcript_read(transcript);
        return !loader_events(e, "close").empty();
    }, 10000);
    auto events = loader_transcript_read(transcript);
    EXPECT_EQ(commands_without_log(events),
              (std::vector<std::string>{"comment: Quibexkit 1.49 - WINDOWS (quibex_post_compile)", "status",
                                        "dir:" + w.build + "\\", "file:sketch.ino.hex", "status"}));
    std::vector<std::string> log = post_compile_log(events);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "Disconnect");
}

}  // namespace
