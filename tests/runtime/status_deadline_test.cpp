// The status query against replies that never reach "EOT". Each case takes the whole 33 s of
// its first attempt, so it runs in the Linux build only: the deadline is shared code.
#include "link_fixture.h"
#include "runtime/loader_status.h"

#include <atomic>
#include <vector>

namespace {

std::string full_reply()
{
    return "readable:1\nauto:0\nonline:0\nonline_count:0\noffline_count:2\nstate:0\ndir:D:\\work\\\n"
           "file:sketch.hex\nEOT\n";
}

// A first reply that never reaches "EOT" (lines keep coming, each in time) fails its attempt
// once a whole reply at the slowest allowed pace would have ended; the next attempt succeeds.
struct endless_reply {
    const char* name;
    const char* noise;  // sent every gap_ms until the next command
    int gap_ms;
};

void PrintTo(const endless_reply& r, std::ostream* os) { *os << r.name; }

struct EndlessReply : LinkTest, ::testing::WithParamInterface<endless_reply> {};

TEST_P(EndlessReply, EndsItsAttemptAtTheReplyDeadline)
{
    std::string noise = GetParam().noise;
    int gap_ms = GetParam().gap_ms;
    std::atomic<int> queries{0};
    scripted_peer peer(3149, greeting_then("Quibex Loader 1.50\n", [&](int s) {
        std::string cmd;
        while (peer_read_line(s, cmd, 10000)) {
            if (cmd != "status") continue;
            if (queries++ > 0) {
                peer_send(s, full_reply());
                continue;
            }
            // Until the next command arrives, at most 60 s.
            for (int i = 0; i < 60000 / gap_ms && net_wait_readable(s, gap_ms) == 0; ++i)
                if (!peer_send(s, noise)) return;
        }
    }));
    ASSERT_EQ(loader_open(), 1);
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(loader_status(loader_sock), 1);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_EQ(queries, 2);
    // 7500 ms for the first line and 3200 ms for each of the other eight.
    EXPECT_GE(took.count(), 33000);
    EXPECT_LT(took.count(), 40000);
    reset();
}

const endless_reply endless_replies[] = {
    {"OkLinesStreamed", "Ok\nOk\nOk\nOk\n", 5},
    {"ANoiseLineEveryHalfSecond", "noise\n", 500},
};

INSTANTIATE_TEST_SUITE_P(Replies, EndlessReply, ::testing::ValuesIn(endless_replies),
                         [](const ::testing::TestParamInfo<endless_reply>& p) { return std::string(p.param.name); });

}  // namespace
