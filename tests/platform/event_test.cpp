// Events and waits, the same in both builds: manual and auto reset, several events, timeouts
// and failures.
#include "platform/event.h"
#include "platform/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

// Each test makes its events through a guard that closes them at scope end, then checks what the
// waits return: the index of the event that ended the wait, or a WAIT_RESULT code. A timeout of 0
// turns a wait into a poll, so the tests on one thread need no sleeps. Where other threads take
// part, they use the events and counters of the test's own stack, so they are joined before the
// guards close anything.
struct event_guard {
    platform_event* e;
    explicit event_guard(platform_event* ev) : e(ev) {}
    ~event_guard() { event_close(e); }
};

long long elapsed_ms(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

TEST(Event, ManualResetStaysSetUntilReset)
{
    // The first argument picks manual reset and the second the starting state, so this event
    // begins unset.
    event_guard e(event_create(1, 0));
    ASSERT_NE(e.e, nullptr);
    EXPECT_EQ(event_wait(e.e, 0), WAIT_RESULT_TIMEOUT);
    ASSERT_EQ(event_set(e.e), 1);
    EXPECT_EQ(event_wait(e.e, 0), 0);
    EXPECT_EQ(event_wait(e.e, 0), 0);
    ASSERT_EQ(event_reset(e.e), 1);
    EXPECT_EQ(event_wait(e.e, 0), WAIT_RESULT_TIMEOUT);
}

TEST(Event, AutoResetIsTakenByOneSatisfiedWait)
{
    event_guard e(event_create(0, 1));
    ASSERT_NE(e.e, nullptr);
    EXPECT_EQ(event_wait(e.e, 0), 0);
    // The wait before this one used up the state the event was created with.
    EXPECT_EQ(event_wait(e.e, 0), WAIT_RESULT_TIMEOUT);
    // Setting twice before a wait releases one wait only.
    event_set(e.e);
    event_set(e.e);
    EXPECT_EQ(event_wait(e.e, 0), 0);
    EXPECT_EQ(event_wait(e.e, 0), WAIT_RESULT_TIMEOUT);
    event_set(e.e);
    event_reset(e.e);
    EXPECT_EQ(event_wait(e.e, 0), WAIT_RESULT_TIMEOUT);
}

TEST(Event, AutoResetReleasesOneOfSeveralWaiters)
{
    event_guard e(event_create(0, 0));
    std::atomic<int> woken{0};
    auto waiter = [&] {
        if (event_wait(e.e, 5000) == 0) ++woken;
    };
    std::thread a(waiter), b(waiter);
    // Time for both threads to block, so that the set meets two waiters at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    event_set(e.e);
    // A second thread released by mistake would need a moment to count itself. The pauses add up
    // to 400 ms, well inside the 5000 ms timeout, so the thread left over is still waiting for the
    // next set.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(woken.load(), 1);
    event_set(e.e);
    a.join();
    b.join();
    EXPECT_EQ(woken.load(), 2);
    // Two sets were taken by two waits, so nothing is left over.
    EXPECT_EQ(event_wait(e.e, 0), WAIT_RESULT_TIMEOUT);
}

TEST(Event, ManualResetReleasesEveryWaiter)
{
    event_guard e(event_create(1, 0));
    std::atomic<int> woken{0};
    auto waiter = [&] {
        if (event_wait(e.e, 5000) == 0) ++woken;
    };
    std::thread a(waiter), b(waiter), c(waiter);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The state stays set, so a thread that comes to its wait late is released as well.
    event_set(e.e);
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(woken.load(), 3);
}

TEST(Wait, GivesTheLowestSetIndexAndResetsOnlyThatAutoEvent)
{
    // At the start b, c and m are set and a is not. The polls below give 1 for b, then 2 for c
    // once b has reset, then 3 for m.
    event_guard a(event_create(0, 0)), b(event_create(0, 1)), c(event_create(0, 1)), m(event_create(1, 1));
    platform_event* list[] = {a.e, b.e, c.e, m.e};
    int raw = 99;
    EXPECT_EQ(wait_any(list, 4, 0, &raw), 1);
    EXPECT_EQ(raw, 1);
    EXPECT_EQ(wait_any(list, 4, 0, &raw), 2);
    EXPECT_EQ(raw, 2);
    // Only the manual-reset event is left, and it stays set.
    EXPECT_EQ(wait_any(list, 4, 0, &raw), 3);
    EXPECT_EQ(wait_any(list, 4, 0, &raw), 3);
    // A count of 3 leaves m out, and the three auto-reset events are all unset by now.
    EXPECT_EQ(wait_any(list, 3, 0, &raw), WAIT_RESULT_TIMEOUT);
    EXPECT_EQ(raw, 258);
}

TEST(Wait, TimeoutRunsItsCourseAndASetFromAnotherThreadEndsIt)
{
    event_guard a(event_create(0, 0)), b(event_create(1, 0));
    platform_event* list[] = {a.e, b.e};
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(wait_any(list, 2, 120, nullptr), WAIT_RESULT_TIMEOUT);
    // The bound is 10 ms under the 120 asked for, to allow for timer rounding. There is no upper
    // bound, as a busy machine may wake the thread late.
    EXPECT_GE(elapsed_ms(start), 110);

    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        event_set(b.e);
    });
    int raw = 0;
    EXPECT_EQ(wait_any(list, 2, WAIT_FOREVER, &raw), 1);
    EXPECT_EQ(raw, 1);
    setter.join();
}

TEST(Wait, BadListsFail)
{
    event_guard a(event_create(0, 0));
    // One entry above the limit, each a valid event, so that the count alone makes the call fail.
    platform_event* list[WAIT_MAX_EVENTS + 1];
    for (auto& e : list) e = a.e;
    int raw = 0;
    EXPECT_EQ(wait_any(list, 0, 0, &raw), WAIT_RESULT_FAILED);
    EXPECT_EQ(raw, -1);
    EXPECT_EQ(wait_any(list, WAIT_MAX_EVENTS + 1, 0, &raw), WAIT_RESULT_FAILED);
    EXPECT_EQ(wait_any_or_message(list, WAIT_MAX_EVENTS + 1, 0, WAKE_ALL_INPUT, &raw), WAIT_RESULT_FAILED);
    platform_event* closed_list[] = {nullptr};
    EXPECT_EQ(wait_any(closed_list, 1, 0, &raw), WAIT_RESULT_FAILED);
    EXPECT_EQ(raw, -1);
}

TEST(Wait, CombinedWaitOnEventsAloneBehavesLikeThePlainOne)
{
    event_guard a(event_create(1, 0)), b(event_create(0, 0));
    platform_event* list[] = {a.e, b.e};
    int raw = 0;
    EXPECT_EQ(wait_any_or_message(list, 2, 30, WAKE_SENT_MESSAGES, &raw), WAIT_RESULT_TIMEOUT);
    EXPECT_EQ(raw, 258);
    // Here an empty list is allowed and simply times out, while wait_any fails on a count of 0.
    EXPECT_EQ(wait_any_or_message(nullptr, 0, 30, WAKE_SENT_MESSAGES, &raw), WAIT_RESULT_TIMEOUT);
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        event_set(b.e);
    });
    EXPECT_EQ(wait_any_or_message(list, 2, 5000, WAKE_SENT_MESSAGES, &raw), 1);
    EXPECT_EQ(raw, 1);
    setter.join();
    // The combined wait reset the auto-reset event it reported, as a plain wait does.
    EXPECT_EQ(event_wait(b.e, 0), WAIT_RESULT_TIMEOUT);
}

}  // namespace
