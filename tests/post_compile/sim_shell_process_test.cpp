// The simulated PC's shell and child processes, as the hand-over relies on them.
#include "platform/process.h"
#include "platform/shell.h"
#include "tests/support/child_process.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string windows_form(std::string p)
{
    for (char& c : p)
        if (c == '/') c = '\\';
    return p;
}

// The path decides the code: 2 for a missing file, 3 for a missing folder on the way, 5 for
// something that exists but cannot be run, be it a file without execute permission or a folder.
TEST(SimShell, RefusalsGiveTheShellsCodes)
{
    std::string dir = make_temp_dir("shell");
    write_file(dir + "/plain.exe", "not a program");
    chmod((dir + "/plain.exe").c_str(), 0644);
    mkdir((dir + "/folder.exe").c_str(), 0755);
    struct {
        std::string path;
        int code;
    } cases[] = {
        {dir + "\\missing.exe", 2},
        {dir + "\\no such dir\\quibex.exe", 3},
        {dir + "\\plain.exe", 5},
        {dir + "\\folder.exe", 5},
    };
    for (auto& c : cases) {
        // Starts at a value that no case expects, so a call that leaves the code unset fails the
        // check.
        int code = -1;
        EXPECT_EQ(shell_open(c.path.c_str(), &code), 0) << c.path;
        EXPECT_EQ(code, c.code) << c.path;
    }
}

TEST(SimShell, StartsDetachedWithoutHoldingTheCallersStreams)
{
    std::string dir = make_temp_dir("shell");
    // Only "quibex" exists: "quibex.exe" names it.
    write_file(dir + "/quibex", "#!/bin/sh\necho $$ > \"$0.pid\"\nexec sleep 5\n");
    chmod((dir + "/quibex").c_str(), 0755);
    int held[2];
    ASSERT_EQ(pipe(held), 0);  // inheritable: a careless start would keep its write end open
    int code = 0;
    ASSERT_EQ(shell_open(windows_form(dir + "/quibex.exe").c_str(), &code), 1);
    // The Windows shell call reports success as a value above 32; the refusals above lie below
    // that.
    EXPECT_GT(code, 32);
    close(held[1]);
    ASSERT_TRUE(wait_until([&] { return !read_file(dir + "/quibex.pid").empty(); }, 5000));
    pid_t started = (pid_t)std::stol(read_file(dir + "/quibex.pid"));
    EXPECT_EQ(kill(started, 0), 0);  // still running
    char byte;
    EXPECT_EQ(read(held[0], &byte, 1), 0);  // the pipe has ended: nobody else holds it
    // Asks about any child of this process, so ECHILD also requires that no other child is left
    // unreaped here.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);  // and it is not our child
    EXPECT_EQ(errno, ECHILD);
    close(held[0]);
    kill(started, SIGKILL);
}

TEST(SimProcess, ChildGetsThePipeAsStandardErrorAndNothingElse)
{
    pipe_end *from_child = nullptr, *child_end = nullptr;
    ASSERT_EQ(pipe_create_inheritable(&from_child, &child_end), 1);
    // The reading end stays with the parent; only the writing end may pass to the child.
    ASSERT_EQ(pipe_end_make_private(from_child), 1);
    char line[] = "\"\\bin\\sh\" -c \"read x; echo \\\"in=[$x]\\\" >&2; echo out; exit 3\"";
    child_process* child = process_start_with_stderr(line, child_end);
    ASSERT_NE(child, nullptr);
    // The parent's own copy has to go: while any writing end is open, the pipe does not end.
    pipe_end_close(child_end);
    std::string got;
    char buf[256];
    for (;;) {
        int r = process_wait_pipe_or_end(from_child, child);
        // Leaves without a further read, so the wait has to report the pipe ahead of the child's
        // end for as long as bytes remain.
        if (r != WAIT_CHILD_PIPE) break;
        int n = pipe_end_read(from_child, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, (size_t)n);
    }
    EXPECT_EQ(got, "in=[]\n");  // standard input ends at once; standard output goes nowhere
    process_close(child);
    pipe_end_close(from_child);
}

TEST(SimProcess, MissingExecutableIsNotStarted)
{
    pipe_end *from_child = nullptr, *child_end = nullptr;
    ASSERT_EQ(pipe_create_inheritable(&from_child, &child_end), 1);
    std::string dir = make_temp_dir("proc");
    std::string line = "\"" + windows_form(dir) + "\\quibex_reboot.exe\" quibex_reboot.exe";
    EXPECT_EQ(process_start_with_stderr(&line[0], child_end), nullptr);
    // A failed start leaves both ends with the caller, who closes them.
    pipe_end_close(child_end);
    pipe_end_close(from_child);
}

}  // namespace

TEST(SimProcess, ChildWritesItsOutputIntoFilesAndItsInputEndsWhenThePipeCloses)
{
    std::string dir = make_temp_dir("proc");
    pipe_end *child_in = nullptr, *to_child = nullptr;
    ASSERT_EQ(pipe_create_inheritable(&child_in, &to_child), 1);
    // Here the parent keeps the writing end. If the child inherited it too, closing it below would
    // not end the child's input, as the child would hold its own pipe open.
    ASSERT_EQ(pipe_end_make_private(to_child), 1);
    char line[] = "\"\\bin\\sh\" -c \"read x; echo out=$?; echo err >&2; exit 3\"";
    const std::string out = windows_form(dir) + "\\c.out", err = windows_form(dir) + "\\c.err";
    child_process* child = process_start_to_files(line, child_in, out.c_str(), err.c_str());
    ASSERT_NE(child, nullptr);
    pipe_end_close(child_in);
    // The child's input is the pipe: its read waits while the pipe is open, and ends at its close.
    EXPECT_EQ(process_wait_end(child, 300), 0);
    pipe_end_close(to_child);
    EXPECT_EQ(process_wait_end(child, 10000), 1);
    int status = -1;
    EXPECT_EQ(process_exit_status(child, &status), 1);
    EXPECT_EQ(status, 3);
    EXPECT_EQ(read_file(dir + "/c.out"), "out=1\n"); // read met the end of its input
    EXPECT_EQ(read_file(dir + "/c.err"), "err\n");
    process_close(child);
}

TEST(SimProcess, ARunningChildIsEndedByItsOwnHandle)
{
    std::string dir = make_temp_dir("proc");
    // exec replaces the shell with sleep, so the handle refers to the sleeping process itself and
    // ending it leaves no grandchild behind.
    char line[] = "\"\\bin\\sh\" -c \"exec sleep 30\"";
    const std::string out = windows_form(dir) + "\\c.out", err = windows_form(dir) + "\\c.err";
    child_process* child = process_start_to_files(line, nullptr, out.c_str(), err.c_str());
    ASSERT_NE(child, nullptr);
    int status = -1;
    // A wait of 0 ms only polls.
    EXPECT_EQ(process_wait_end(child, 0), 0);
    // While the child runs there is no exit status to fetch, and the call returns 0.
    EXPECT_EQ(process_exit_status(child, &status), 0);
    EXPECT_EQ(process_terminate(child), 1);
    EXPECT_EQ(process_wait_end(child, 10000), 1);
    EXPECT_EQ(process_exit_status(child, &status), 1);
    // Only a status other than 0 is required of a terminated child; the exact number is left open.
    EXPECT_NE(status, 0);
    EXPECT_EQ(process_terminate(child), 1);  // already ended: nothing else is signalled
    process_close(child);
}
