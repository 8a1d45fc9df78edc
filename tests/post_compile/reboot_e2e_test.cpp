// Running quibex_reboot after the hand-over: its command line and its relayed standard error.
#include "post_compile_e2e.h"
#include "runtime/support_notice.h"
#include "tests/support/loadersim_child.h"

#include <gtest/gtest.h>

namespace {

std::string windows_form(std::string p)
{
    for (char& c : p)
        if (c == '/') c = '\\';
    return p;
}

struct RebootRun : ::testing::Test {
    post_compile_world w;
    loadersim_run loader;
    void SetUp() override
    {
        w.hex_file("sketch.ino.hex");
        // Already loaded and in automatic mode: the hand-over itself sends nothing more.
        ASSERT_TRUE(loader.start({"--dir", w.build, "--file", "sketch.ino.hex", "--readable", "1", "--auto", "1"}));
    }
    child_result run(const std::vector<std::string>& more, const std::vector<std::string>& env = {})
    {
        // The common options come first and a test's own follow, so a case can repeat -file= or
        // -tools= with another value.
        std::vector<std::string> a = {"-file=sketch.ino", "-path=" + w.build, "-tools=" + w.tools};
        a.insert(a.end(), more.begin(), more.end());
        return w.run(a, env);
    }
    // Waits until the transcript shows as many closed links as opened ones, so that late records
    // are not missed. The wait's result is not checked: after 5 seconds the events so far are
    // returned.
    std::vector<loader_event> settled()
    {
        wait_until([&] {
            auto e = loader.events();
            return loader_events(e, "close").size() == loader_events(e, "open").size();
        }, 5000);
        return loader.events();
    }
    std::string child_exe() const { return windows_form(w.tools) + "\\quibex_reboot.exe"; }
};

TEST_F(RebootRun, VerboseBoardAndPortArePassedOnAndCrLfComesBackAsLf)
{
    w.reboot_standin();
    // Port is given before board, but the child receives board first, in the fixed order of the
    // command line.
    child_result r = run({"-reboot", "-v", "-port=usb:0/140000/0/3", "-board=quibex41"},
                         {"QUIBEX_STANDIN_STDERR=Rebooting board\\r\\nDone\\r\\n", "QUIBEX_STANDIN_EXIT=1"});
    EXPECT_EQ(r.exit_status, 0);  // whatever the child's own result
    EXPECT_EQ(r.out, "");         // the child's standard output goes nowhere
    EXPECT_EQ(r.err, "Sending command: comment: Quibexkit 1.49 - WINDOWS (quibex_post_compile)\n"
                     "arg[0]=" + child_exe() + "\n"
                     "arg[1]=quibex_reboot.exe\n"
                     "arg[2]=-v\n"
                     "arg[3]=-board=quibex41\n"
                     "arg[4]=-port=usb:0/140000/0/3\n"
                     "Rebooting board\nDone\n");
    auto events = settled();
    // The hand-over's link is closed first; the upload before the child opens a second one.
    std::vector<loader_event> logs = loader_events(events, "log", 2);
    ASSERT_FALSE(logs.empty());
    // The launch line is the last record logged, and it shows the quoted form, whereas the arg
    // lines above show what the child got after unquoting.
    EXPECT_EQ(logs.back().text, "Running quibex_reboot: \"" + child_exe() +
                                    "\" quibex_reboot.exe -v \"-board=quibex41\" \"-port=usb:0/140000/0/3\"");
    EXPECT_EQ(logs.back().tool, 1);
    EXPECT_EQ(loader_texts(events, "close", 1), std::vector<std::string>{"peer"});
}

TEST_F(RebootRun, EveryValueReachesTheChildExactly)
{
    // Unescaped, the backslash ending the protocol would swallow the closing quote, and the quotes
    // in the label could split it and yield a separate -v argument.
    w.reboot_standin();
    // Quotes and trailing backslashes must not change which arguments the child receives.
    child_result r = run({"-reboot", "-portprotocol=serial\\", "-portlabel=COM3 \"x\" -v", "-port=a\\\"b"},
                         {"QUIBEX_STANDIN_STDERR=\\r\\r\\r"});
    EXPECT_EQ(r.exit_status, 0);
    // Only carriage returns: nothing relayed after the arguments.
    EXPECT_EQ(r.err, "arg[0]=" + child_exe() + "\n"
                     "arg[1]=quibex_reboot.exe\n"
                     "arg[2]=-port=a\\\"b\n"
                     "arg[3]=-portlabel=COM3 \"x\" -v\n"
                     "arg[4]=-portprotocol=serial\\\n");
}

TEST_F(RebootRun, ValuesThatWouldChangeWhatIsSentAreRefusedBeforeAnythingIsSent)
{
    w.reboot_standin();
    const std::string line_break = "The value of %s holds a line break (carriage return or line feed); refused.\n";
    auto about = [&](const char* option) {
        std::string text = line_break;
        return text.replace(text.find("%s"), 2, option);
    };
    // In the last case the board option takes 8110 bytes with its space and quotes, the port 25
    // and the protocol 23. The executable's name, given twice, adds at least 38 more, so the line
    // reaches 8196 and passes 8191 however short the tools path is.
    struct {
        std::vector<std::string> args;
        std::string refusal;
    } cases[] = {
        {{"-file=s\nauto:off\nshow:x"}, about("-file=")},
        {{"-path=" + w.build + "\r\nauto:off"}, about("-path=")},
        {{"-reboot", "-port=usb:0/140000/0/3\n-s"}, about("-port=")},
        {{"-reboot", "-board=b\r"}, about("-board=")},
        {{"-reboot", "-portlabel=\n"}, about("-portlabel=")},
        {{"-reboot", "-portprotocol=Quibex\n"}, about("-portprotocol=")},
        {{"-reboot", "-tools=" + w.tools + "\n"}, about("-tools=")},
        {{"-reboot", "-tools=" + w.tools + "\" \"-port=usb:0/9"}, "The value of -tools= holds a double quote; refused.\n"},
        // Cut, -port= would name another board and -portprotocol= would vanish.
        {{"-reboot", "-board=" + std::string(8100, 'b'), "-port=usb:0/140000/0/3", "-portprotocol=Quibex"},
         "The quibex_reboot command line would be longer than 8191 bytes; refused.\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.refusal);
        // The Loader lives through all the cases and its transcript grows, so the command count is
        // compared with the one taken just before the run. Log batches are left out because a
        // refused run still sends its log.
        size_t before = commands_without_log(settled()).size();
        child_result r = run(c.args);
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.err, c.refusal + "quit");  // the child never ran
        auto events = settled();
        EXPECT_EQ(commands_without_log(events).size(), before);
        std::vector<std::string> log = post_compile_log(events);
        EXPECT_GE(log.size(), 2u);
        // EXPECT_GE does not stop the test, and with fewer than two records size() - 2 would wrap
        // around to a huge index.
        if (log.size() >= 2) {
            // The last record is the closing one, so the refusal stands just before it.
            EXPECT_EQ(log[log.size() - 2], c.refusal);
        }
    }
}

TEST_F(RebootRun, StartFailures)
{
    {
        // The fixture supplies the tools folder but nobody has put a child into it, so the start
        // itself fails, and the exit status is 1. A child that does start leaves it at 0, whatever
        // its own result.
        SCOPED_TRACE("no quibex_reboot in the tools directory");
        child_result r = run({"-reboot"});
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.err, "Could not run quibex_reboot.exe (CreateProcess error)\nquit");
        std::vector<std::string> log = post_compile_log(settled());
        ASSERT_GE(log.size(), 2u);
        EXPECT_EQ(log[log.size() - 2], "Could not run quibex_reboot.exe (CreateProcess error)\n");
        EXPECT_EQ(log.back(), "quit");
    }
    {
        SCOPED_TRACE("no tools directory");
        // Calls the world's run directly, since the fixture's own would add -tools=.
        child_result r = w.run({"-reboot", "-file=sketch.ino", "-path=" + w.build});
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.err, "Tools directory is unknown!\n\n" + std::string(QUIBEX_SUPPORT_NOTICE) + "quit");
        EXPECT_EQ(r.out, usage_text);
        std::vector<std::string> log = post_compile_log(settled());
        ASSERT_GE(log.size(), 2u);
        // The support notice goes to standard error only; the log record ends after the message.
        EXPECT_EQ(log[log.size() - 2], "Tools directory is unknown!\n\n");
        EXPECT_EQ(log.back(), "quit");
    }
}

}  // namespace
