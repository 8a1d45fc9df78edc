// The run log: stamps, caps, formatting limits, echo, the fatal end, and appends from threads.
#include "runtime/run_log.h"
#include "runtime/tool.h"

#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace {

// The log is global state that outlives a test, so it is cleared and the echo switched off both
// before and after each one.
struct RunLog : ::testing::Test {
    void SetUp() override
    {
        log_clear_locked();
        log_verbose = 0;
    }
    void TearDown() override
    {
        log_clear_locked();
        log_verbose = 0;
    }
    // Returns a std::string so that EXPECT_EQ compares characters rather than pointers.
    static std::string text(int i) { return log_entries[i].text; }
};

TEST_F(RunLog, EqualReadingsGetStampsOneMicrosecondApartCountedFromTheRawReading)
{
    uint32_t s, u;
    std::vector<uint32_t> got;
    for (int i = 0; i < 5; ++i) {
        log_stamp(1000, 500, &s, &u);
        EXPECT_EQ(s, 1000u);
        got.push_back(u);
    }
    // The raw reading stays at 500 throughout, and call i adds i to it.
    EXPECT_EQ(got, (std::vector<uint32_t>{500, 501, 502, 503, 504}));
    // A new reading restarts the count, even if it equals an adjusted stamp above.
    log_stamp(1000, 502, &s, &u);
    EXPECT_EQ(u, 502u);
    log_stamp(1000, 502, &s, &u);
    EXPECT_EQ(u, 503u);
}

TEST_F(RunLog, RepeatedLastMicrosecondOfASecondDoesNotCarryIntoSeconds)
{
    uint32_t s, u;
    log_stamp(77, 999999, &s, &u);
    log_stamp(77, 999999, &s, &u);
    EXPECT_EQ(s, 77u);
    // 999999 + 1 stays in the microsecond field as 1000000 while the seconds remain 77, so the sum
    // of both fields still grows.
    EXPECT_EQ(u, 1000000u);
}

TEST_F(RunLog, EntriesAreStampedInCreationOrderAndKeepTheirText)
{
    log_store("one\n", 4);
    log_store("two", 3);
    ASSERT_EQ(log_count, 2);
    EXPECT_EQ(text(0), "one\n");
    EXPECT_EQ(text(1), "two");
    // Texts lie back to back, each with its terminator: "one\n" takes 4 + 1 = 5 bytes and "two"
    // takes 3 + 1 = 4, which puts the cursor at 9.
    EXPECT_EQ(log_entries[1].text, log_entries[0].text + 5);
    EXPECT_EQ(log_cursor, log_arena + 9);
    // The cast comes before the product because 5000 s is already 5,000,000,000 microseconds, more
    // than 32 bits hold.
    uint64_t a = (uint64_t)log_entries[0].sec * 1000000 + log_entries[0].usec;
    uint64_t b = (uint64_t)log_entries[1].sec * 1000000 + log_entries[1].usec;
    EXPECT_LT(a, b);
}

TEST_F(RunLog, TheEntryAfterTheSixtyThousandthIsDropped)
{
    for (int i = 0; i < LOG_MAX_ENTRIES; ++i) log_store("x", 1);
    ASSERT_EQ(log_count, LOG_MAX_ENTRIES);
    char* cursor = log_cursor;
    log_store("one too many", 12);
    EXPECT_EQ(log_count, LOG_MAX_ENTRIES);
    // A dropped entry must not use up arena space either.
    EXPECT_EQ(log_cursor, cursor);
}

TEST_F(RunLog, ATextIsCutToTheFreeSpaceAndNothingIsStoredBelowOneHundredTwentyBytes)
{
    std::string big(500, 'a');
    // The terminator takes one of the free bytes, so 130 keeps 129 characters. 120 is the smallest
    // space that still stores; at 119 nothing is kept, although 118 characters would fit. With 600
    // free the whole text of 500 goes in.
    struct {
        size_t free_bytes;
        int stored;
        size_t kept;
    } cases[] = {{130, 1, 129}, {120, 1, 119}, {119, 0, 0}, {600, 1, 500}};
    for (auto& c : cases) {
        log_clear_locked();
        // Moving the cursor leaves exactly free_bytes at the end of the arena without having to
        // fill it first.
        log_cursor = log_arena + LOG_ARENA_SIZE - c.free_bytes;
        log_store(big.data(), big.size());
        ASSERT_EQ(log_count, c.stored) << c.free_bytes;
        if (c.stored) {
            EXPECT_EQ(std::strlen(log_entries[0].text), c.kept) << c.free_bytes;
            EXPECT_LE(log_cursor, log_arena + LOG_ARENA_SIZE);
        }
    }
}

TEST_F(RunLog, FormattedMessagesUpToEightThousandOneHundredNinetyTwoCharactersAreStoredWhole)
{
    std::string exact(LOG_FORMAT_SIZE, 'e');
    log_printf("%s", exact.c_str());
    ASSERT_EQ(log_count, 1);
    EXPECT_EQ(text(0), exact);
    std::string over(LOG_FORMAT_SIZE + 1, 'o');
    // One character over the limit drops the message whole instead of cutting it, and an empty
    // message adds no entry, so the count stays at 1.
    log_printf("%s", over.c_str());
    log_printf("%s", "");
    EXPECT_EQ(log_count, 1);
}

TEST_F(RunLog, EchoWritesTheExactBytesOnlyWhenVerbose)
{
    testing::internal::CaptureStderr();
    log_echo("quiet %d", 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    log_verbose = 1;
    testing::internal::CaptureStderr();
    log_echo("loud %d", 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "loud 2");
    // The quiet message was stored as well: log_verbose governs the echo, not the log.
    ASSERT_EQ(log_count, 2);
    EXPECT_EQ(text(0), "quiet 1");
    EXPECT_EQ(text(1), "loud 2");
}

TEST(RunLogDeath, FatalWritesItsTextEvenWhenQuietAndExitsWithStatusOne)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    log_verbose = 0;
    // The anchors require that standard error holds this text and nothing else, not even a
    // newline.
    EXPECT_EXIT(log_fatal("quit"), ::testing::ExitedWithCode(1), "^quit$");
}

TEST_F(RunLog, AppendsFromSeveralThreadsAreNeverTorn)
{
    // 4 * 2000 = 8000 entries have to stay below LOG_MAX_ENTRIES, or dropped ones would fail the
    // count.
    const int threads = 4, each = 2000;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([t] {
            char line[32];
            for (int i = 0; i < each; ++i) {
                int n = std::snprintf(line, sizeof line, "thread %d line %d\n", t, i);
                log_store(line, (size_t)n);
            }
        });
    for (auto& th : pool) th.join();
    ASSERT_EQ(log_count, threads * each);
    // next[t] is the line number expected from thread t. Threads may interleave freely, but the
    // lines of one thread must keep their order.
    std::vector<int> next(threads, 0);
    for (int i = 0; i < log_count; ++i) {
        int t, n;
        ASSERT_EQ(std::sscanf(log_entries[i].text, "thread %d line %d\n", &t, &n), 2) << i;
        EXPECT_EQ(n, next[t]++);
        if (i) {
            // Each text must start right after the terminator of the one before, so entry order
            // and arena order agree, with no gap or overlap.
            EXPECT_EQ(log_entries[i].text,
                      log_entries[i - 1].text + std::strlen(log_entries[i - 1].text) + 1);
        }
    }
}

// Anything but the five exact names gets 6, including a different case, a trailing space and the
// empty string.
TEST(ToolId, NamesAreMatchedExactly)
{
    struct {
        const char* name;
        int id;
    } cases[] = {{"post_compile", 1}, {"reboot", 2}, {"upload", 3}, {"ports", 4},
                 {"serialmon", 5},    {"Serialmon", 6}, {"serialmon ", 6}, {"", 6}};
    for (auto& c : cases) EXPECT_EQ(tool_id_for(c.name), c.id) << c.name;
}

}  // namespace
