// The status query: keys in any order, incomplete replies and their retries, the fatal end,
// and the wait for an idle Loader.
#include "link_fixture.h"
#include "runtime/loader_status.h"

#include <atomic>
#include <cstdio>
#include <unistd.h>
#include <vector>

namespace {

// Tests edit this list by position: index 4 is offline_count and index 5 is state, so the order of
// the lines matters.
const char* const full_reply[] = {"readable:1",   "auto:0",   "online:0",     "online_count:0",
                                  "offline_count:2", "state:0", "dir:D:\\work\\", "file:sketch.hex"};

// Ends every line with a newline and closes with EOT, the line that completes a reply.
std::string reply(std::vector<std::string> lines)
{
    std::string r;
    for (auto& l : lines) r += l + "\n";
    return r + "EOT\n";
}

// A Loader that answers each "status" with the next prepared reply (the last one repeats).
struct StatusTest : LinkTest {
    std::unique_ptr<scripted_peer> peer;
    // Atomic because the peer's handler counts while the test body waits in the Loader calls and
    // then reads it.
    std::atomic<int> queries{0};
    // The handler keeps its own copy of replies because it goes on answering after serve returns.
    // Query n gets reply n, held at the last one: with two replies, queries 0, 1 and 2 get replies
    // 0, 1 and 1. The list must not be empty, since size() - 1 would wrap around.
    void serve(std::vector<std::string> replies)
    {
        peer = std::make_unique<scripted_peer>(3149, greeting_then("Quibex Loader 1.50\n", [this, replies](int s) {
            std::string cmd;
            while (peer_read_line(s, cmd, 3000)) {
                if (cmd != "status") continue;
                int n = queries++;
                peer_send(s, replies[(size_t)n < replies.size() ? (size_t)n : replies.size() - 1]);
            }
        }));
        ASSERT_EQ(loader_open(), 1);
    }
};

TEST_F(StatusTest, AllEightKeysInEitherOrderFillTheBlockAndTheLogLine)
{
    std::vector<std::string> keys(std::begin(full_reply), std::end(full_reply));
    std::vector<std::string> reversed(keys.rbegin(), keys.rend());
    reversed.insert(reversed.begin() + 3, "colour:blue");  // unknown keys are skipped
    serve({reply(keys), reply(reversed)});
    for (int round = 0; round < 2; ++round) {
        // Cleared per round so that the count of 1 and entry 0 below belong to this round's query
        // alone.
        log_clear_locked();
        ASSERT_EQ(loader_status(loader_sock), 1);
        EXPECT_EQ(loader_status_info.fieldmask, 0xFF);
        EXPECT_EQ(loader_readable(), 1);
        EXPECT_EQ(loader_auto(), 0);
        EXPECT_EQ(loader_online(), 0);
        EXPECT_EQ(loader_online_count(), 0u);
        EXPECT_EQ(loader_status_info.offline_count, 2u);
        EXPECT_STREQ(loader_dir(), "D:\\work\\");
        EXPECT_STREQ(loader_file(), "sketch.hex");
        ASSERT_EQ(log_count, 1);
        EXPECT_STREQ(log_entries[0].text, "Status: 1, 0, 0, 0, 2, 0, D:\\work\\, sketch.hex\n");
    }
    // One query per round: a complete reply is accepted at once, whatever its order.
    EXPECT_EQ(queries, 2);
}

TEST_F(StatusTest, AnIncompleteReplyIsAskedAgain)
{
    std::vector<std::string> partial(std::begin(full_reply), std::end(full_reply));
    partial.erase(partial.begin() + 4);  // no offline_count
    std::vector<std::string> repeated(std::begin(full_reply), std::end(full_reply));
    repeated.push_back("state:1");  // a repeated key overwrites
    serve({reply(partial), reply(partial), reply(repeated)});
    ASSERT_EQ(loader_status(loader_sock), 1);
    EXPECT_EQ(queries, 3);
    EXPECT_EQ(loader_status_info.state, 1);
}

TEST_F(StatusTest, FourIncompleteRepliesEndTheProcessWithBothTexts)
{
    // The threadsafe style runs the test anew in a fresh process, so serve() stands inside the
    // statement and the peer lives in the process that exits.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::vector<std::string> partial(std::begin(full_reply), std::end(full_reply));
    partial.erase(partial.begin() + 4);  // no offline_count
    EXPECT_EXIT(
        {
            serve({reply(partial)});
            // The texts go to standard output; the death test reads standard error.
            std::fflush(stdout);
            dup2(2, 1);
            loader_status(loader_sock);
        },
        ::testing::ExitedWithCode(1),
        "^Error reading Quibex Loader status!  \\(tpc\\)This error should never happen \\(when "
        "using Arduino\\)\\.  Please report this to .*attach the log file to your message\\.");
}

TEST_F(StatusTest, WaitIdleStopsAtTheFirstIdleAnswerAndGivesUpAfterSixBusyOnes)
{
    std::vector<std::string> busy(std::begin(full_reply), std::end(full_reply));
    busy[5] = "state:1";
    // The first wait uses queries 0 to 2 and stops at the idle reply. The second starts at the
    // busy reply at index 3, which repeats for queries 3 to 8: six busy answers, nine queries in
    // all.
    serve({reply(busy), reply(busy), reply(std::vector<std::string>(std::begin(full_reply), std::end(full_reply))),
           reply(busy)});
    EXPECT_EQ(loader_wait_idle(), 1);
    EXPECT_EQ(queries, 3);
    EXPECT_EQ(loader_wait_idle(), 0);
    EXPECT_EQ(queries, 9);
}

}  // namespace
