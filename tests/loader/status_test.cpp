// The status query against the stand-in: keys in any order with extras and repeats, faults
// for some queries only, busy then idle, late lines, and the fatal end of an incomplete status.
#include "loader_e2e.h"

#include <chrono>
#include <unistd.h>

namespace {

using strings = std::vector<std::string>;

TEST_F(LoaderE2E, KeysInAnyOrderWithUnknownAndRepeatedKeysFillTheBlock)
{
    ASSERT_TRUE(sim.start({"--readable", "1", "--online-count", "3", "--dir", "D:\\w\\", "--file", "s.hex",
                           "--status-order", "file,dir,state,offline_count,online_count,online,auto,readable",
                           "--status-extra", "colour:blue", "--status-extra", "online_count:9"}));
    ASSERT_EQ(loader_open(), 1);
    ASSERT_EQ(loader_wait_idle(), 1);
    EXPECT_EQ(loader_status_info.fieldmask, 0xFF);
    EXPECT_EQ(loader_readable(), 1);
    EXPECT_EQ(loader_online_count(), 9u);  // the later line wins
    EXPECT_STREQ(loader_dir(), "D:\\w\\");
    EXPECT_STREQ(loader_file(), "s.hex");
    auto blocks = loader_events(events_after("status"), "status", 1);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(loader_status_lines(blocks[0]),
              (strings{"file:s.hex", "dir:D:\\w\\", "state:0", "offline_count:0", "online_count:3", "online:0",
                       "auto:0", "readable:1", "colour:blue", "online_count:9", "EOT"}));
}

TEST_F(LoaderE2E, AKeyMissingFromTwoRepliesIsAskedForAgain)
{
    ASSERT_TRUE(sim.start({"--status-omit", "dir", "--status-faults-for", "2"}));
    ASSERT_EQ(loader_open(), 1);
    ASSERT_EQ(loader_status(loader_sock), 1);
    auto blocks = loader_events(events_after("status", 3), "status", 1);
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(loader_status_lines(blocks[0]).size(), 8u);  // seven keys and EOT
    EXPECT_EQ(loader_status_lines(blocks[1]).size(), 8u);
    EXPECT_EQ(loader_status_lines(blocks[2]).size(), 9u);
}

TEST_F(LoaderE2E, BusyForSomeQueriesThenIdle)
{
    ASSERT_TRUE(sim.start({"--busy", "2", "--control-port", "7001"}));
    ASSERT_EQ(loader_open(), 1);
    EXPECT_EQ(loader_wait_idle(), 1);
    auto states = [&] {
        strings s;
        for (auto& b : loader_events(sim.events(), "status", 1)) s.push_back(loader_status_lines(b)[5]);
        return s;
    };
    ASSERT_TRUE(sim.wait_for("status", 3));
    EXPECT_EQ(states(), (strings{"state:1", "state:1", "state:0"}));

    // Busy for six queries, set mid-run: the wait gives up.
    int control = raw_link(7001);
    ASSERT_GE(control, 0);
    std::string line;
    ASSERT_TRUE(peer_send(control, "busy 6\n"));
    ASSERT_TRUE(peer_read_line(control, line));
    EXPECT_EQ(line, "Ok");
    net_close(control);
    EXPECT_EQ(loader_wait_idle(), 0);
    ASSERT_TRUE(sim.wait_for("status", 9));
    EXPECT_EQ(states().size(), 9u);
    EXPECT_EQ(states().back(), "state:1");
}

TEST_F(LoaderE2E, LateLinesWithinTheLimitsAreAccepted)
{
    ASSERT_TRUE(sim.start({"--delay", "status=900", "--status-line-delay", "150"}));
    ASSERT_EQ(loader_open(), 1);
    auto begin = std::chrono::steady_clock::now();
    ASSERT_EQ(loader_status(loader_sock), 1);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
    EXPECT_GE(took.count(), 900 + 8 * 150);  // the pauses really happened: one query, all eight gaps
    EXPECT_EQ(loader_events(events_after("status"), "status").size(), 1u);
}

TEST_F(LoaderE2E, AFirstLineAfterSevenSecondsIsStillInTime)
{
    ASSERT_TRUE(sim.start({"--delay", "status=7000", "--first", "1"}));
    ASSERT_EQ(loader_open(), 1);
    ASSERT_EQ(loader_status(loader_sock), 1);
    auto ev = events_after("status");
    EXPECT_EQ(loader_texts(ev, "cmd"), strings{"status"});  // no second attempt
    EXPECT_GE(loader_events(ev, "status")[0].ms - loader_events(ev, "cmd")[0].ms, 7000);
}

TEST_F(LoaderE2E, AKeyMissingFromFourRepliesEndsTheProcessWithBothTexts)
{
    // The loadersim belongs to this process; the forked child only talks to it.
    GTEST_FLAG_SET(death_test_style, "fast");
    ASSERT_TRUE(sim.start({"--status-omit", "offline_count"}));
    EXPECT_EXIT(
        {
            dup2(2, 1);  // the texts go to standard output; let the death test see them
            tool_id = 2;
            loader_open();
            loader_wait_idle();
        },
        ::testing::ExitedWithCode(1),
        "^Error reading Quibex Loader status!  \\(tpc\\)This error should never happen \\(when using Arduino\\)");
    auto ev = events_after("log", 1);
    auto blocks = loader_events(ev, "status", 1);
    ASSERT_EQ(blocks.size(), 4u);
    for (auto& b : blocks) EXPECT_EQ(b.text.find("offline_count"), std::string::npos);
    EXPECT_EQ(loader_texts(ev, "cmd", 1).back(), "log:1");
    auto records = loader_events(ev, "log", 1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].tool, 2);
    EXPECT_EQ(records[0].text, "Error reading Quibex Loader status!  fieldmask=EF\n");
}

}  // namespace
