// The hand-over to a running stand-in Loader, as the IDE runs it.
#include "post_compile_e2e.h"
#include "runtime/support_notice.h"
#include "platform/net.h"
#include "tests/support/loadersim_child.h"
#include "tests/support/scripted_peer.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace {

const std::string comment = "comment: Quibexkit 1.49 - WINDOWS (quibex_post_compile)";
const std::string busy_texts =
    "Quibex Loader is currently busy with another operation (p).  "
    "Please try again in a few seconds, or restart Quibex Loader.\n";
// The tab and the space at the end belong to the expected text, and the support notice follows
// them directly.
const std::string auto_text = "Unable to configure Quibex Loader to Auto mode!\t ";

struct HandOver : ::testing::Test {
    post_compile_world w;

    // The path is element 1. Tests that need another path overwrite a[1], so the order of the
    // first three entries has to stay.
    std::vector<std::string> args(const std::vector<std::string>& more = {}) const
    {
        std::vector<std::string> a = {"-file=sketch.ino", "-path=" + w.build, "-tools=" + w.tools};
        a.insert(a.end(), more.begin(), more.end());
        return a;
    }
    // The Loader's view once every link the program opened has been closed.
    static std::vector<loader_event> settled(const loadersim_run& loader)
    {
        // Closing may be noticed a little after the program has ended, so this waits up to five
        // seconds for as many close events as open ones. Without any link the counts are equal at
        // 0 and it returns at once, so call it after the run. The result of the wait is dropped:
        // on a timeout the caller compares the events that have arrived so far.
        wait_until([&] {
            auto e = loader.events();
            return loader_events(e, "close").size() == loader_events(e, "open").size();
        }, 5000);
        return loader.events();
    }
    // Whether want appears in got in this order (other entries between are allowed).
    static bool in_order(const std::vector<std::string>& got, const std::vector<std::string>& want)
    {
        // One pass with an index into want: i moves on when the next wanted entry turns up. With
        // got a, x, b and want a, b it reaches 2 and succeeds; with want b, a it stops at 1 and
        // fails. An empty want is found in anything.
        size_t i = 0;
        for (const std::string& g : got)
            if (i < want.size() && g == want[i]) ++i;
        return i == want.size();
    }
};

TEST_F(HandOver, MainPathHandsOverTheFileAndSwitchesAutoModeOn)
{
    w.hex_file("sketch.ino.hex");
    loadersim_run loader;
    ASSERT_TRUE(loader.start({}));
    child_result r = w.run(args());
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
    auto events = settled(loader);
    // The directory is sent with a backslash added. The status is asked once before the directory
    // and again after the file, and the second answer comes before the decision on auto mode.
    EXPECT_EQ(commands_without_log(events),
              (std::vector<std::string>{comment, "status", "dir:" + w.build + "\\", "file:sketch.ino.hex",
                                        "status", "auto:on"}));
    std::vector<std::string> log = post_compile_log(events);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front(), "Begin, version=1.49, high-res time\n");
    EXPECT_TRUE(in_order(log, {"Sending command: " + comment + "\n", "Sending command: dir:" + w.build + "\\\n",
                               "Sending command: file:sketch.ino.hex\n", "Sending command: auto:on\n",
                               "Disconnect"}));
    // One close event means that the commands and the log lines shared a single link.
    EXPECT_EQ(loader_texts(events, "close"), std::vector<std::string>{"peer"});
}

TEST_F(HandOver, WithoutPathOnlyTheUsageAndTheLogReachTheLoader)
{
    loadersim_run loader;
    ASSERT_TRUE(loader.start({}));
    // The tools directory is given, so the missing -path is what leads to the usage text. That
    // text goes to the standard output, while "quit" goes to the error output and ends the log.
    child_result r = w.run({"-file=sketch.ino", "-tools=" + w.tools});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, usage_text);
    EXPECT_EQ(r.err, "quit");
    auto events = settled(loader);
    // Nothing but the final upload: no conversation came before the usage text.
    EXPECT_TRUE(commands_without_log(events).empty());
    EXPECT_EQ(post_compile_log(events), (std::vector<std::string>{"Begin, version=1.49, high-res time\n", "quit"}));
}

TEST_F(HandOver, AutomaticModeByTheStatusWhenTheFileIsLoaded)
{
    // Auto mode is meant to be the opposite of online, so a command is sent just when the two
    // flags are equal: 1 and 1 give auto:off, 0 and 0 give auto:on. In the two mixed rows the mode
    // already fits.
    struct {
        const char* online;
        const char* auto_mode;
        std::vector<std::string> sent;
    } rows[] = {
        {"1", "1", {"auto:off"}},
        {"1", "0", {}},
        {"0", "1", {}},
        {"0", "0", {"auto:on"}},
    };
    w.hex_file("sketch.ino.hex");
    for (auto& row : rows) {
        SCOPED_TRACE(std::string("online ") + row.online + ", auto " + row.auto_mode);
        // Each row starts its own Loader with its own flags, so an auto command of one row cannot
        // change the state that the next one meets.
        loadersim_run loader;
        // The Loader reports the directory with a trailing backslash and the same file.
        ASSERT_TRUE(loader.start({"--dir", w.build + "\\", "--file", "sketch.ino.hex", "--readable", "1",
                                  "--online", row.online, "--auto", row.auto_mode}));
        child_result r = w.run(args());
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.err, "");
        std::vector<std::string> want = {comment, "status"};  // one idle check, no dir: or file:
        want.insert(want.end(), row.sent.begin(), row.sent.end());
        EXPECT_EQ(commands_without_log(settled(loader)), want);
    }
}

TEST_F(HandOver, FileInAnotherCaseOrADirectoryEndingInBackslashIsSent)
{
    w.hex_file("sketch.ino.hex");
    {
        loadersim_run loader;
        // The directory is the same as the one passed, so the case of the file name is the sole
        // difference. It is enough to have both the directory and the file sent again. With --auto
        // 1 no auto command follows the second status.
        ASSERT_TRUE(loader.start({"--dir", w.build, "--file", "SKETCH.INO.HEX", "--readable", "1", "--auto", "1"}));
        child_result r = w.run(args());
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(commands_without_log(settled(loader)),
                  (std::vector<std::string>{comment, "status", "dir:" + w.build + "\\", "file:sketch.ino.hex",
                                            "status"}));
    }
    {
        loadersim_run loader;
        ASSERT_TRUE(loader.start({"--auto", "1"}));
        std::vector<std::string> a = args();
        // The program adds its backslash whether or not the path already ends in one, so this path
        // reaches the Loader with two. Index 2 below is the directory command, after the comment
        // and the status.
        a[1] = "-path=" + w.build + "\\";
        child_result r = w.run(a);
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(loader_texts(settled(loader), "cmd")[2], "dir:" + w.build + "\\\\");
    }
}

TEST_F(HandOver, LoaderOlderThan142IsRefused)
{
    w.hex_file("sketch.ino.hex");
    {
        loadersim_run loader;
        // The highest version below the minimum of 1.42.
        ASSERT_TRUE(loader.start({"--version", "1.41"}));
        child_result r = w.run(args());
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.err, "Found Quibex Loader version 1.41, but the minimum required is 1.42.\n"
                         "Please use File > Quit in Quibex Loader.  The new version\n"
                         "will open automatically on your next Verify or Upload.\nquit");
        EXPECT_EQ(r.out, "");
        auto events = settled(loader);
        // The refusal comes before the comment command, so apart from log lines the Loader
        // receives nothing.
        EXPECT_TRUE(commands_without_log(events).empty());
        std::vector<std::string> log = post_compile_log(events);
        // The log words the message differently from the error output and gets it in two pieces,
        // cut in the middle of the sentence, so each piece is looked for as an entry of its own.
        EXPECT_TRUE(in_order(log, {"Found version 1.41, but the minimum ", "required is 1.42.\n", "quit"}));
        EXPECT_EQ(log.back(), "quit");
    }
    {
        loadersim_run loader;
        // The minor number 0 is below 42, so this fails if the minor numbers are compared without
        // regard to the major one.
        ASSERT_TRUE(loader.start({"--version", "2.0"}));
        child_result r = w.run(args());
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(HandOver, FailureRowsGiveTheirTextsLogAndStatus)
{
    // One failing run: how the Loader is started, what the build folder holds, and the exact texts
    // expected. All the rows end with exit status 1, which is why it is no field here.
    struct row {
        const char* name;
        std::vector<std::string> loader_args;
        const char* hex;  // contents of build/sketch.ino.hex, or null for no file
        std::string path;
        std::string err, out;
        std::vector<std::string> log;  // in this order, among the others
    };
    // An Intel HEX file holding nothing but its end record. The rows keep a pointer to this text,
    // so it must outlive them.
    const std::string good = ":00000001FF\n";
    // Nothing in this test creates this folder, so the Loader has no such directory to find.
    const std::string missing = w.root + "/missing";
    // The rows follow the conversation from the comment to the status. Six busy answers use up the
    // first check, so that row ends before the directory is sent. The last row differs from the
    // others: its text goes to the standard output, the error output stays empty, and the log ends
    // with the field mask instead of "quit".
    const row rows[] = {
        {"comment refused", {"--reply", "comment:=Nope"}, good.c_str(), w.build,
         "Quibex Loader error responding to comment (p)\nquit", "",
         {"Quibex Loader error responding to comment (p)\n", "quit"}},
        {"busy at the first check", {"--busy", "6"}, good.c_str(), w.build, busy_texts + "quit", "",
         {"Quibex Loader is currently busy with another operation (p).  ", "quit"}},
        {"auto:off refused", {"--online", "1", "--auto", "1", "--reply", "auto:off=No"}, good.c_str(), w.build,
         auto_text + QUIBEX_SUPPORT_NOTICE + "quit", "", {auto_text, "quit"}},
        {"auto:on refused", {"--reply", "auto:on=No"}, good.c_str(), w.build,
         auto_text + QUIBEX_SUPPORT_NOTICE + "quit", "", {auto_text, "quit"}},
        {"directory refused", {}, good.c_str(), missing,
         "Quibex Loader could not find the directory " + missing + "\nquit", "",
         {"Quibex Loader could not find the directory " + missing + "\n", "quit"}},
        {"file refused", {}, nullptr, w.build, "Quibex Loader could not find the file sketch.ino\nquit", "",
         {"Quibex Loader could not find the file sketch.ino\n", "quit"}},
        {"file not readable", {}, "not a hex file\n", w.build,
         std::string("Quibex Loader is unable to read your compiled sketch (p) ") + QUIBEX_SUPPORT_NOTICE + "quit",
         "", {"Quibex Loader is unable to read your compiled sketch (p) ", "quit"}},
        {"status incomplete", {"--status-omit", "offline_count"}, good.c_str(), w.build, "",
         std::string("Error reading Quibex Loader status!  (tpc)") + QUIBEX_SUPPORT_NOTICE,
         {"Error reading Quibex Loader status!  fieldmask=EF\n"}},
    };
    for (const row& row : rows) {
        SCOPED_TRACE(row.name);
        // The file of the row before must go, or the row without a file would find it. For the
        // first row there may be nothing to remove, so the result is ignored.
        std::remove((w.build + "/sketch.ino.hex").c_str());
        if (row.hex) write_file(w.build + "/sketch.ino.hex", row.hex);
        loadersim_run loader;
        ASSERT_TRUE(loader.start(row.loader_args));
        std::vector<std::string> a = args();
        a[1] = "-path=" + row.path;
        child_result r = w.run(a);
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.err, row.err);
        EXPECT_EQ(r.out, row.out);
        std::vector<std::string> log = post_compile_log(settled(loader));
        EXPECT_TRUE(in_order(log, row.log));
        ASSERT_FALSE(log.empty());
        // in_order allows further entries after the last match, so the end of the log is checked
        // separately.
        EXPECT_EQ(log.back(), row.log.back());
    }
}

TEST_F(HandOver, BusyAfterTheFileIsHandedOver)
{
    w.hex_file("sketch.ino.hex");
    loadersim_run loader;
    // The reply to the file command is held back for 1000 ms. That is the time the test has to
    // make the Loader busy between the hand-over and the status query that follows it.
    ASSERT_TRUE(loader.start({"--control-port", "7000", "--delay", "file:=1000"}));
    background_child run;
    std::string out = w.root + "/out.txt", err = w.root + "/err.txt";
    std::vector<std::string> argv = {std::string(QUIBEX_BIN_DIR) + "/quibex_post_compile"};
    for (auto& a : args()) argv.push_back(a);
    // The program has to run in the background, because the test must act on the Loader in the
    // middle of the conversation.
    ASSERT_TRUE(run.start(argv, out, err));
    // While the reply to "file:" is held back, the Loader turns busy for the next six queries.
    ASSERT_TRUE(wait_until([&] {
        for (auto& c : loader_texts(loader.events(), "cmd"))
            if (c.compare(0, 5, "file:") == 0) return true;
        return false;
    }, 10000));
    net_socket control = net_tcp_socket();
    ASSERT_TRUE(net_connect_loopback(control, 7000));
    ASSERT_TRUE(peer_send(control, "busy 6\n"));
    std::string answer;
    // Waiting for the answer makes sure that the Loader has taken the busy command before the
    // control link is closed.
    EXPECT_TRUE(peer_read_line(control, answer));
    EXPECT_EQ(answer, "Ok");
    net_close(control);
    // The program must end by itself here. If stop came earlier it would cut the run short, and
    // the exit status would say nothing about the busy case.
    ASSERT_TRUE(wait_until([&] { return !run.running(); }, 20000));
    EXPECT_EQ(run.stop(), 1);
    EXPECT_EQ(read_file(err), busy_texts + "quit");
    auto events = settled(loader);
    std::vector<std::string> cmds = commands_without_log(events);
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "status"), 7);  // idle once, then busy six times
    EXPECT_EQ(post_compile_log(events).back(), "quit");
}

TEST_F(HandOver, AutoOnConfirmedAfterEightSecondsIsAccepted)
{
    w.hex_file("sketch.ino.hex");
    loadersim_run loader;
    // The confirmation comes late but still within the time the program waits for it.
    ASSERT_TRUE(loader.start({"--delay", "auto:on=8000"}));
    child_result r = w.run(args());
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
}

TEST_F(HandOver, AutoOnConfirmedAfterNineSecondsIsAFailure)
{
    w.hex_file("sketch.ino.hex");
    loadersim_run loader;
    // Together with the 8000 ms of the test before, this places the end of the wait between eight
    // and nine seconds. A change of that limit has to keep both tests true.
    ASSERT_TRUE(loader.start({"--delay", "auto:on=9000"}));
    child_result r = w.run(args());
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, auto_text + QUIBEX_SUPPORT_NOTICE + "quit");
}

}  // namespace
