// Threads and critical sections, the same in both builds.
#include "platform/critical_section.h"
#include "platform/event.h"
#include "platform/thread.h"

#include <gtest/gtest.h>

namespace {

// The tests judge a thread by what its body leaves behind: a stored value, a set event or a shared
// count. Two threads run count_up on the same counter, and the sum shows whether the lock kept
// them apart. Waits for an event have a 5000 ms limit.
struct counting {
    critical_section* cs;
    long* counter;
};

void count_up(void* p)
{
    counting* c = (counting*)p;
    for (int i = 0; i < 200000; ++i) {
        critical_section_enter(c->cs);
        long v = *c->counter;  // a read-modify-write that only the lock keeps whole
        *c->counter = v + 1;
        critical_section_leave(c->cs);
    }
}

TEST(Thread, RunsTheBodyWithItsArgumentAndJoins)
{
    struct run {
        int seen;
    } r{0};
    platform_thread* t = thread_start([](void* p) { ((run*)p)->seen = 42; }, &r);
    ASSERT_NE(t, nullptr);
    // The join comes before the read, so the body has written its value and no longer uses r.
    EXPECT_EQ(thread_join(t), 1);
    EXPECT_EQ(r.seen, 42);
}

TEST(Thread, ADetachedThreadRunsOn)
{
    // Static, because a lambda passed as a plain function pointer cannot capture locals.
    static platform_event* done;
    done = event_create(1, 0);
    platform_thread* t = thread_start([](void*) { event_set(done); }, nullptr);
    ASSERT_NE(t, nullptr);
    thread_detach(t);
    // A detached thread cannot be joined, so the event is the sign that its body ran.
    EXPECT_EQ(event_wait(done, 5000), 0);
    event_close(done);
}

TEST(CriticalSection, KeepsIncrementsFromSeveralThreadsWhole)
{
    static critical_section cs;
    critical_section_init(&cs);
    long counter = 0;
    counting c{&cs, &counter};
    platform_thread* a = thread_start(count_up, &c);
    platform_thread* b = thread_start(count_up, &c);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    thread_join(a);
    thread_join(b);
    // Two threads add 200000 each; an update lost between them would leave less.
    EXPECT_EQ(counter, 400000);
}

TEST(CriticalSection, TheHolderMayEnterAgain)
{
    static critical_section cs;
    critical_section_init(&cs);
    critical_section_enter(&cs);
    critical_section_enter(&cs);
    // Two enters need two leaves, or the other thread would never get in.
    critical_section_leave(&cs);
    critical_section_leave(&cs);
    // Free again: another thread gets it.
    static platform_event* got;
    got = event_create(1, 0);
    platform_thread* t = thread_start([](void*) {
        critical_section_enter(&cs);
        event_set(got);
        critical_section_leave(&cs);
    }, nullptr);
    EXPECT_EQ(event_wait(got, 5000), 0);
    thread_join(t);
    event_close(got);
}

}  // namespace
