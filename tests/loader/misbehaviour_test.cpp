// Scripted misbehaviour as the runtime meets it: other replies, silence, late replies, closed
// links, rules for the first commands only, and changes made mid-run on the control channel.
#include "loader_e2e.h"

#include <chrono>

namespace {

using strings = std::vector<std::string>;

long long elapsed_ms(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

TEST_F(LoaderE2E, RulesChangeTheAnswerOfMatchingCommands)
{
    // One row is one rule set, one command and the expected result on both sides.
    struct rule_case {
        strings args;
        std::string cmd;
        int ok;             // what loader_read_ok makes of the answer
        std::string kind;   // the transcript event that shows it
        std::string text;
        long long at_least_ms;
    };
    const rule_case cases[] = {
        {{"--reply", "comment:=Nope"}, "comment: x", 0, "reply", "Nope", 0},
        {{"--reply", "show:=Ok=fine"}, "show:x", 0, "reply", "Ok=fine", 0},   // split at the first "="
        {{"--silent", "auto:on"}, "auto:on", 0, "withheld", "Ok", 1000},
        {{"--delay", "show:=400"}, "show:arduino_attempt_reboot", 1, "reply", "Ok", 400},
        {{"--close-on", "auto:"}, "auto:off", 0, "close", "rule", 0},
        {{"--reply", "auto:=Ok", "--silent", "auto:"}, "auto:on", 1, "reply", "Ok", 0},  // the first rule decides
    };
    for (const rule_case& c : cases) {
        // Each row starts its own Loader, so the link to the previous row's process must go first.
        // In the new process the link is number 1 again.
        reset_link();
        loadersim_run run;
        ASSERT_TRUE(run.start(c.args)) << c.cmd;
        ASSERT_EQ(loader_open(), 1);
        // Taken before the send, so that a delay starting as soon as the command arrives is fully
        // counted.
        auto begin = std::chrono::steady_clock::now();
        ASSERT_EQ(loader_send((c.cmd + "\n").c_str()), 1);
        // Long enough for the 400 ms delay to end in "Ok", while the silent row has to sit out the
        // full 1000 ms.
        loader_set_ok_timeout(1000);
        EXPECT_EQ(loader_read_ok(), c.ok) << c.cmd;
        EXPECT_GE(elapsed_ms(begin), c.at_least_ms) << c.cmd;
        ASSERT_TRUE(run.wait_for(c.kind, 1, 1)) << c.cmd;
        // For a withheld answer the text is the reply that would have been sent, so "Ok" here does
        // not mean the runtime received it.
        EXPECT_EQ(loader_texts(run.events(), c.kind, 1), strings{c.text}) << c.cmd;
    }
}

// Silence suppresses only the answer, not the effect: the command counts as failed for the
// runtime, yet the next status reports automatic mode on.
TEST_F(LoaderE2E, ASilentAutoOnStillSwitchesAutomaticMode)
{
    ASSERT_TRUE(sim.start({"--silent", "auto:on"}));
    ASSERT_EQ(loader_open(), 1);
    loader_set_ok_timeout(200);
    EXPECT_EQ(command_ok("auto:on"), 0);
    // Queries the status again, which is where the value read below comes from.
    ASSERT_EQ(loader_wait_idle(), 1);
    EXPECT_EQ(loader_auto(), 1);
}

TEST_F(LoaderE2E, ARuleLimitedToTheFirstCommandAppliesOnce)
{
    std::string dir = make_temp_dir("sketch");
    ASSERT_TRUE(sim.start({"--reply", "dir:=Error", "--first", "1"}));
    ASSERT_EQ(loader_open(), 1);
    // The same command is sent twice, so only the used-up rule can explain the different results.
    EXPECT_EQ(command_ok("dir:" + dir + "\\"), 0);
    EXPECT_EQ(command_ok("dir:" + dir + "\\"), 1);
}

TEST_F(LoaderE2E, TheControlChannelChangesTheLoaderMidRun)
{
    ASSERT_TRUE(sim.start({"--control-port", "7001"}));
    ASSERT_EQ(loader_open(), 1);
    int control = raw_link(7001);
    ASSERT_GE(control, 0);
    // Sends one line and waits for its answer, so a change has been acknowledged before the
    // runtime's next command goes out.
    auto say = [&](const std::string& line) {
        std::string answer;
        EXPECT_TRUE(peer_send(control, line + "\n"));
        EXPECT_TRUE(peer_read_line(control, answer));
        return answer;
    };
    EXPECT_EQ(say("came-online"), "Ok");
    // The runtime learns of the change only by asking for the status; without this the online
    // values would be the old ones.
    ASSERT_EQ(loader_wait_idle(), 1);
    EXPECT_EQ(loader_online(), 1);
    EXPECT_EQ(loader_online_count(), 1u);
    EXPECT_EQ(say("went-offline"), "Ok");
    ASSERT_EQ(loader_wait_idle(), 1);
    EXPECT_EQ(loader_online(), 0);
    EXPECT_EQ(loader_status_info.offline_count, 1u);

    // A refused line gets an error but leaves the channel open, as the next exchanges on it show.
    EXPECT_EQ(say("port 1"), "Error: port is for the command line only");
    EXPECT_EQ(say("busy"), "Error: busy needs a value");
    EXPECT_EQ(say("reply comment:=Later"), "Ok");
    // Any answer other than "Ok" counts as failure, so "Later" gives 0.
    EXPECT_EQ(command_ok("comment: now"), 0);
    EXPECT_EQ(say("clear-rules"), "Ok");
    EXPECT_EQ(command_ok("comment: now"), 1);

    // Dropping the links ends the runtime's link from the Loader's side.
    EXPECT_EQ(say("drop-links"), "Ok");
    // Wait until the link is really closed, or the command below might still be answered.
    ASSERT_TRUE(sim.wait_for("close", 1, 1));
    EXPECT_EQ(loader_texts(sim.events(), "close", 1), strings{"dropped"});
    EXPECT_EQ(command_ok("comment: gone"), 0);
    net_close(control);
    // Refused lines are recorded too, in the order they were sent.
    EXPECT_EQ(loader_texts(sim.events(), "control"),
              (strings{"came-online", "went-offline", "port 1", "busy", "reply comment:=Later", "clear-rules",
                       "drop-links"}));
}

}  // namespace
