// The simulated PC's host as its users drive it: one command to start, one world per socket,
// a clean end on a signal or on "shutdown", and the CLI's answers and exit statuses.
#include "tests/support/child_process.h"
#include "tests/support/simpc_world.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>

namespace {

std::string simpc_bin() { return std::string(QUIBEX_BIN_DIR) + "/simpc"; }

bool exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t from = 0;
    for (size_t lf; (lf = text.find('\n', from)) != std::string::npos; from = lf + 1)
        lines.push_back(text.substr(from, lf - from));
    return lines;
}

child_result cli(const simpc_world& w, std::vector<std::string> args)
{
    args.insert(args.begin(), {simpc_bin(), "--socket", w.socket_path});
    return run_child(args, "", 20000);
}

TEST(SimpcHost, OneWorldPerSocketAndACleanEndBySignalOrCommand)
{
    simpc_world w;
    ASSERT_TRUE(w.start("simpc-cli"));
    child_result second = run_child({simpc_bin(), "--socket", w.socket_path, "serve"}, "", 5000);
    EXPECT_EQ(second.exit_status, 1);
    EXPECT_NE(second.err.find("already served"), std::string::npos) << second.err;
    EXPECT_EQ(cli(w, {"tree"}).exit_status, 0) << "the first world is untouched";

    EXPECT_EQ(cli(w, {"shutdown"}).exit_status, 0);
    EXPECT_TRUE(wait_until([&] { return !exists(w.socket_path); }, 5000));

    // Another world on the same path, ended by a signal.
    std::string dir = make_temp_dir("simpc-signal");
    std::string sock = dir + "/w.sock";
    background_child host;
    ASSERT_TRUE(host.start({simpc_bin(), "--socket", sock, "serve"}));
    ASSERT_TRUE(wait_until([&] { return exists(sock); }, 5000));
    kill(host.pid(), SIGTERM);
    EXPECT_EQ(host.stop(5000), 0);
    EXPECT_FALSE(exists(sock));
    // Without a host the CLI says so.
    child_result none = run_child({simpc_bin(), "--socket", sock, "tree"}, "", 5000);
    EXPECT_EQ(none.exit_status, 1);
    EXPECT_NE(none.err.find("no host"), std::string::npos);
}

TEST(SimpcHost, CliAnswersWaitsAndRefusals)
{
    simpc_world w;
    ASSERT_TRUE(w.start("simpc-cli"));
    EXPECT_EQ(cli(w, {"plug", "3", "board", "pid=0x0483", "mode=echo"}).exit_status, 0);
    child_result busy = cli(w, {"plug", "3", "hub"});
    EXPECT_EQ(busy.exit_status, 1);
    EXPECT_NE(busy.err.find("in use"), std::string::npos);
    EXPECT_EQ(cli(w, {"plug", "2.1", "board"}).exit_status, 1) << "no hub on port 2";
    EXPECT_EQ(cli(w, {"bogus"}).exit_status, 1);
    EXPECT_EQ(cli(w, {"fault", "3", "sideways"}).exit_status, 1);

    child_result tree = cli(w, {"tree"});
    EXPECT_NE(tree.out.find("USB\\VID_16C0&PID_0483\\12345670"), std::string::npos) << tree.out;
    EXPECT_NE(tree.out.find("PortName=COM3"), std::string::npos);

    // A wait that cannot come true ends at its time limit with a failure status.
    child_result late = cli(w, {"wait", "bootloader", "3", "timeout=200"});
    EXPECT_EQ(late.exit_status, 1);
    EXPECT_NE(late.err.find("timeout"), std::string::npos);
    EXPECT_EQ(cli(w, {"reboot", "3"}).exit_status, 0);
    EXPECT_EQ(cli(w, {"wait", "bootloader", "3", "timeout=5000"}).exit_status, 0);
    EXPECT_EQ(cli(w, {"wait", "transcript", "what=reboot", "by=control", "timeout=1000"}).exit_status, 0);
    EXPECT_EQ(cli(w, {"wait", "transcript", "what=reboot", "by=control", "count=2", "timeout=200"}).exit_status, 1);
    EXPECT_EQ(cli(w, {"wait", "transcript", "what=reboot", "by=feature", "timeout=200"}).exit_status, 1);

    child_result got = cli(w, {"received", "3"});
    EXPECT_EQ(got.exit_status, 0);
    EXPECT_EQ(got.out, "");
    child_result t = cli(w, {"transcript"});
    auto entries = parse_simpc_transcript(t.out);
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.front().what(), "plugged");
    EXPECT_EQ(transcript_select(entries, {{"what", "reboot"}, {"by", "control"}}).size(), 1u);
    EXPECT_EQ(read_file(w.transcript_path), t.out) << "the file holds the same lines, flushed";
}

// Texts that came from a client stay inside their line: a serial number or an option name
// holding a line end neither splits a tree line nor cuts a reply short.
TEST(SimpcHost, TextsFromAClientStayInTheirLine)
{
    simpc_world w;
    ASSERT_TRUE(w.start("simpc-cli"));
    ASSERT_EQ(cli(w, {"plug", "3", "board", "pid=0x0483", "serial=1000\nstray"}).exit_status, 0);
    child_result tree = cli(w, {"tree"});
    EXPECT_EQ(tree.exit_status, 0);
    EXPECT_NE(tree.out.find("USB\\VID_16C0&PID_0483\\1000%0Astray"), std::string::npos) << tree.out;
    std::vector<std::string> lines = split_lines(tree.out);
    for (const std::string& l : lines) EXPECT_NE(l.rfind("stray", 0), 0u) << tree.out;

    child_result refused = cli(w, {"plug", "4", "board", "odd\nkey=1"});
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_NE(refused.err.find("unknown option odd\nkey"), std::string::npos) << refused.err;

    child_result t = cli(w, {"transcript"});
    for (const std::string& l : split_lines(t.out)) EXPECT_EQ(l.rfind("t=", 0), 0u) << t.out;
}

}  // namespace
