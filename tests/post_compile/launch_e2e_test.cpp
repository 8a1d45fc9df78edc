// Starting the Loader when none answers, as the IDE meets it.
#include "post_compile_e2e.h"

#include "tests/support/loader_transcript.h"

#include <csignal>
#include <gtest/gtest.h>

namespace {

// Written to the error output before the start is attempted, so it precedes the error texts in
// these tests, and it stands alone when the Loader is found.
const std::string opening = "Opening Quibex Loader...\n";

TEST(PostCompileLaunch, WithoutToolsDirectoryTheUsageFollows)
{
    post_compile_world w;
    // A missing -tools and an empty one must give the same result.
    for (auto tools : {std::vector<std::string>{}, std::vector<std::string>{"-tools="}}) {
        std::vector<std::string> args = {"-file=sketch.ino", "-path=" + w.build};
        args.insert(args.end(), tools.begin(), tools.end());
        child_result r = w.run(args);
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.err, opening + "Tools directory is unknown!\n\n" + support_notice + "quit");
        EXPECT_EQ(r.out, usage_text);
    }
}

TEST(PostCompileLaunch, ALoaderPathThatDoesNotFitIsNotOpened)
{
    post_compile_world w;
    // Cut, the path would name "...\\quibex" or some other file of the folder.
    std::string tools = w.tools + "/" + std::string(8185 - w.tools.size(), 't');
    // The filler makes tools 8186 characters long whatever the length of w.tools. The 11
    // characters of "\quibex.exe" bring the path to 8197, past the limit of 8191. This needs
    // w.tools to be shorter than 8185 characters, or the count of the filler would wrap.
    child_result r = w.run({"-file=sketch.ino", "-path=" + w.build, "-tools=" + tools});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, opening + "The Quibex Loader path would be longer than 8191 bytes; refused.\nquit");
}

TEST(PostCompileLaunch, ShellRefusalIsReportedWithItsCode)
{
    post_compile_world w;
    // No quibex has been put into the tools folder yet, so the shell answers 2, the Windows code
    // for a file that is not found.
    std::string tools_forms[] = {w.tools, w.tools + "\\"};
    for (auto& tools : tools_forms) {
        child_result r = w.run({"-file=sketch.ino", "-path=" + w.build, "-tools=" + tools});
        EXPECT_EQ(r.exit_status, 1);
        // Both forms name the same file, with one backslash before quibex.exe.
        EXPECT_EQ(r.err, opening + "Could not start Quibex Loader application! (r=2)\n  attempted: " +
                             w.tools + "\\quibex.exe\nquit");
        EXPECT_EQ(r.out, "");
    }
    w.tool_script("quibex", "exit 0\n");
    // The script now exists but has lost its execute permission, which gives 5, the Windows code
    // for access denied.
    chmod((w.tools + "/quibex").c_str(), 0644);
    // A trailing slash, unlike a trailing backslash, does not stop the program from adding its own
    // backslash, so the reported path contains both.
    child_result r = w.run({"-file=sketch.ino", "-path=" + w.build, "-tools=" + w.tools + "/"});
    EXPECT_EQ(r.err, opening + "Could not start Quibex Loader application! (r=5)\n  attempted: " +
                         w.tools + "/\\quibex.exe\nquit");
}

TEST(PostCompileLaunch, LoaderThatNeverListensIsGivenUpAfterTwentyAttempts)
{
    post_compile_world w;
    // The script leaves a file beside itself and exits without listening. The file shows that the
    // shell did start it, so the failure comes from the search for the Loader and not from the
    // launch.
    w.tool_script("quibex", "echo started > \"$0.ran\"\n");
    child_result r = w.run({"-file=sketch.ino", "-path=" + w.build, "-tools=" + w.tools});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, opening + "Unable find Quibex Loader.  (p)  Is the Quibex Loader application running?\n"
                               "Is a firewall (eg, ZoneAlarm) blocking localhost communication?\nquit");
    EXPECT_EQ(read_file(w.tools + "/quibex.ran"), "started\n");
}

// A tools directory whose Loader starts listening some time after the shell opened it.
struct SlowLoader {
    // Held by reference, and the destructor still reads the pid file from its tools folder, so the
    // world must be declared before the loader.
    const post_compile_world& w;
    std::string transcript;
    SlowLoader(const post_compile_world& world, int listen_after_ms)
        : w(world), transcript(world.root + "/transcript.txt")
    {
        // The shell notes its own process id and then uses exec, which keeps that id. The file
        // therefore names the running loadersim and not a shell that has already gone.
        w.tool_script("quibex", "echo $$ > \"$0.pid\"\nexec '" + std::string(QUIBEX_BIN_DIR) +
                                    "/loadersim' --listen-after " + std::to_string(listen_after_ms) +
                                    " --auto 1 --transcript '" + transcript + "'\n");
    }
    // The program under test starts this Loader and ends without it, so it has to be killed here.
    // An empty pid means that the script never ran and there is nothing to kill.
    ~SlowLoader()
    {
        std::string pid = read_file(w.tools + "/quibex.pid");
        if (!pid.empty()) kill((pid_t)std::stol(pid), SIGKILL);
    }
};

TEST(PostCompileLaunch, LoaderListeningAfterOneAndAHalfSecondsIsFound)
{
    post_compile_world w;
    w.hex_file("sketch.ino.hex");
    // The delay counts from the launch. 1500 ms is still within the time the program keeps trying,
    // while the 3000 ms of the next test are past it.
    SlowLoader loader(w, 1500);
    child_result r = w.run({"-file=sketch.ino", "-path=" + w.build, "-tools=" + w.tools});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, opening);
    // The program launched this Loader itself, so its events are read from the transcript file.
    std::vector<std::string> cmds = loader_texts(loader_transcript_read(loader.transcript), "cmd");
    ASSERT_FALSE(cmds.empty());
    EXPECT_EQ(cmds[0], "comment: Quibexkit 1.49 - WINDOWS (quibex_post_compile)");
}

TEST(PostCompileLaunch, LoaderListeningAfterThreeSecondsIsNotFound)
{
    post_compile_world w;
    // No hex file is needed, since the program gives up before any conversation starts.
    SlowLoader loader(w, 3000);
    child_result r = w.run({"-file=sketch.ino", "-path=" + w.build, "-tools=" + w.tools});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, opening + "Unable find Quibex Loader.  (p)  Is the Quibex Loader application running?\n"
                               "Is a firewall (eg, ZoneAlarm) blocking localhost communication?\nquit");
}

}  // namespace
