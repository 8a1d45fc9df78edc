// Starting the Loader when none answers, as the IDE meets it.
#include "post_compile_e2e.h"

#include <gtest/gtest.h>

namespace {

const std::string opening = "Opening Quibex Loader...\n";

TEST(PostCompileLaunch, WithoutToolsDirectoryTheUsageFollows)
{
    post_compile_world w;
    for (auto tools : {std::vector<std::string>{}, std::vector<std::string>{"-tools="}}) {
        std::vector<std::string> args = {"-file=sketch.ino", "-path=" + w.build};
        args.insert(args.end(), tools.begin(), tools.end());
        child_result r = w.run(args);
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.err, opening + "Tools directory is unknown!\n\n" + support_notice + "quit");
        EXPECT_EQ(r.out, usage_text);
    }
}

TEST(PostCompileLaunch, ShellRefusalIsReportedWithItsCode)
{
    post_compile_world w;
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
    chmod((w.tools + "/quibex").c_str(), 0644);
    child_result r = w.run({"-file=sketch.ino", "-path=" + w.build, "-tools=" + w.tools + "/"});
    EXPECT_EQ(r.err, opening + "Could not start Quibex Loader application! (r=5)\n  attempted: " +
                         w.tools + "/\\quibex.exe\nquit");
}

TEST(PostCompileLaunch, LoaderThatNeverListensIsGivenUpAfterTwentyAttempts)
{
    post_compile_world w;
    w.tool_script("quibex", "echo started > \"$0.ran\"\n");
    child_result r = w.run({"-file=sketch.ino", "-path=" + w.build, "-tools=" + w.tools});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, opening + "Unable find Quibex Loader.  (p)  Is the Quibex Loader application running?\n"
                               "Is a firewall (eg, ZoneAlarm) blocking localhost communication?\nquit");
    EXPECT_EQ(read_file(w.tools + "/quibex.ran"), "started\n");
}

}  // namespace
