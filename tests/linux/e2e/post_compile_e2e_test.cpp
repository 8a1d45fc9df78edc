// quibex_post_compile of the native build as the IDE's post-build hook runs it on Linux: what the
// Loader is told about the system, and the Loader started from the tools folder when none runs.
// It reads no devices, so it runs without the faked ones (their preload would reach the shell
// script that stands in for the Loader).
#include "tests/support/child_process.h"
#include "tests/support/loadersim_child.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// What the Loader was sent, its log uploads left out.
std::vector<std::string> commands(const loadersim_run& loader)
{
    std::vector<std::string> out;
    for (const std::string& c : loader_texts(loader.events(), "cmd"))
        if (c.compare(0, 4, "log:") != 0) out.push_back(c);
    return out;
}

struct NativePostCompile : testing::Test {
    std::string root = make_temp_dir("native-post-compile");
    std::string build = root + "/build", tools = root + "/tools";

    void SetUp() override
    {
        mkdir(build.c_str(), 0755);
        mkdir(tools.c_str(), 0755);
        write_file(build + "/sketch.ino.hex", ":0400000001020304F2\n:00000001FF\n");
    }
    static std::string bin(const char* name) { return std::string(QUIBEX_BIN_DIR) + "/" + name; }
    child_result run() const
    {
        return run_child({bin("quibex_post_compile"), "-file=sketch.ino", "-path=" + build, "-tools=" + tools},
                         "", 60000);
    }
};

TEST_F(NativePostCompile, TheLoaderIsToldItIsLinuxAndGetsTheBuildFolderWithASlash)
{
    loadersim_run loader;
    ASSERT_TRUE(loader.start({}));
    child_result r = run();
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ASSERT_TRUE(wait_until([&] { return commands(loader).size() >= 6; }, 10000));
    EXPECT_EQ(commands(loader), (std::vector<std::string>{"comment: Quibexkit 1.49 - LINUX (quibex_post_compile)",
                                                          "status", "dir:" + build + "/", "file:sketch.ino.hex",
                                                          "status", "auto:on"}));
}

// With no Loader listening, the tools folder's quibex (no .exe) is started detached: a session of
// its own and nothing of the hook's standard streams, so that the IDE's hook ends and the Loader
// outlives it. The stand-in records how it was started, then becomes the stand-in Loader.
TEST_F(NativePostCompile, WithNoLoaderTheToolsFoldersQuibexIsStartedDetached)
{
    const std::string transcript = root + "/transcript.txt", seen = tools + "/started";
    write_file(tools + "/quibex",
               "#!/bin/sh\n"
               "echo \"pid=$$ sid=$(cut -d' ' -f6 /proc/$$/stat) in=$(readlink /proc/$$/fd/0)"
               " out=$(readlink /proc/$$/fd/1) err=$(readlink /proc/$$/fd/2)\" > '" + seen + "'\n"
               "exec '" + bin("loadersim") + "' --auto 1 --transcript '" + transcript + "'\n");
    chmod((tools + "/quibex").c_str(), 0755);
    child_result r = run();
    std::string how = read_file(seen);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    ASSERT_EQ(how.rfind("pid=", 0), 0u) << how;
    std::string pid = how.substr(4, how.find(' ') - 4);
    EXPECT_EQ(r.err, "Opening Quibex Loader...\n");
    // A session of its own: not the hook's (the IDE's), whose end would take it along.
    std::string sid = how.substr(how.find(" sid=") + 5);
    sid = sid.substr(0, sid.find(' '));
    EXPECT_NE(sid, std::to_string(getsid(0)));
    EXPECT_EQ(how.substr(how.find(" in=")), " in=/dev/null out=/dev/null err=/dev/null\n");
    std::vector<std::string> cmds = loader_texts(loader_transcript_read(transcript), "cmd");
    ASSERT_FALSE(cmds.empty());
    EXPECT_EQ(cmds[0], "comment: Quibexkit 1.49 - LINUX (quibex_post_compile)");
    if (!pid.empty()) kill((pid_t)std::stol(pid), SIGKILL);
}

}  // namespace
