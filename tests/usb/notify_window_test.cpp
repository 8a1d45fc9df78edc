// The device-change window: which messages raise the rescan flag, what is logged, and the
// drain that hands sent messages to the window and drops posted ones.
#include "log_lines.h"
#include "platform/event.h"
#include "platform/thread.h"
#include "usb/notify_window.h"

#include <gtest/gtest.h>

namespace {

struct NotifyWindow : ::testing::Test {
    void SetUp() override { log_clear_locked(); }
};

TEST_F(NotifyWindow, TheFlagStartsRaisedSoTheFirstPassScans)
{
    EXPECT_EQ(usb_rescan_needed, 1);
}

TEST_F(NotifyWindow, EventNames)
{
    EXPECT_STREQ(dbt_event_name(0x8000), "DBT_DEVICEARRIVAL");
    EXPECT_STREQ(dbt_event_name(0x0007), "DBT_DEVNODES_CHANGED");
    EXPECT_STREQ(dbt_event_name(0x8004), "DBT_DEVICEREMOVECOMPLETE");
    EXPECT_STREQ(dbt_event_name(0x8001), "(unknown)");
    EXPECT_STREQ(dbt_event_name(0), "(unknown)");
}

TEST_F(NotifyWindow, DeviceChangesRaiseTheFlagOnlyForTheThreeCodes)
{
    struct row { uintptr_t code; int raises; const char* line; };
    const row rows[] = {
        {0x8000, 1, "WM_DEVICECHANGE DBT_DEVICEARRIVAL\n"},
        {0x8004, 1, "WM_DEVICECHANGE DBT_DEVICEREMOVECOMPLETE\n"},
        {0x0007, 1, "WM_DEVICECHANGE DBT_DEVNODES_CHANGED\n"},  // names no device
        {0x8001, 0, "WM_DEVICECHANGE (unknown)\n"},             // a query-remove request
    };
    for (const row& r : rows) {
        log_clear_locked();
        usb_rescan_needed = 0;
        EXPECT_EQ(notify_window_proc(nullptr, 0x0219, r.code, 0, nullptr), 1);
        EXPECT_EQ(usb_rescan_needed, r.raises) << r.line;
        EXPECT_EQ(log_lines(), std::vector<std::string>{r.line});
    }
}

TEST_F(NotifyWindow, OtherMessagesAreAnsweredQuietlyOrByTheDefaultProcedure)
{
    for (unsigned m : {1u, 2u, 5u, 7u, 0x10u}) EXPECT_EQ(notify_window_proc(nullptr, m, 0, 0, nullptr), 1) << m;
    EXPECT_TRUE(log_lines().empty());
    usb_rescan_needed = 0;
    intptr_t r = notify_window_proc(nullptr, 0x24, 0, 0, nullptr);
    EXPECT_EQ(r, window_default_proc(nullptr, 0x24, 0, 0));
    EXPECT_EQ(log_lines(), std::vector<std::string>{"callback 0024\n"});
    EXPECT_EQ(usb_rescan_needed, 0);
}

void send_arrival(void* window)
{
    window_send_message((platform_window*)window, 0x0219, 0x8000, 0);
}

int posted_changes_seen = 0;
void count_posted_change(void) { ++posted_changes_seen; }

TEST_F(NotifyWindow, TheDrainDeliversSentMessagesAndOnlyLogsPostedOnes)
{
    platform_window* w = notify_window_create(module_self());
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(log_lines_starting("hWnd = ").size(), 1u);
    EXPECT_EQ(log_count_of("hWnd = " + std::to_string(window_number(w)) + "\n"), 1);

    // A posted WM_DEVICECHANGE is logged by the drain and does not raise the flag by itself;
    // other posted messages are dropped. (Windows posts no device change whose lParam points
    // at a broadcast, so the posted one here is a nodes-changed.)
    usb_rescan_needed = 0;
    log_clear_locked();
    ASSERT_EQ(window_post_message(w, 0x0219, 0x0007, 0), 1);
    ASSERT_EQ(window_post_message(w, 0x0400, 0, 0), 1);
    EXPECT_EQ(notify_window_drain(w, count_posted_change), 1);
    EXPECT_EQ(posted_changes_seen, 1);
    EXPECT_EQ(usb_rescan_needed, 0);
    EXPECT_EQ(log_lines(), std::vector<std::string>{"message WM_DEVICECHANGE DBT_DEVNODES_CHANGED\n"});

    // A sent one, from another thread, wakes the combined wait and reaches the procedure
    // inside the drain.
    log_clear_locked();
    platform_thread* t = thread_start(send_arrival, w);
    ASSERT_NE(t, nullptr);
    int raw = 0;
    while (!usb_rescan_needed) {
        int r = wait_any_or_message(nullptr, 0, 5000, WAKE_SENT_MESSAGES, &raw);
        ASSERT_EQ(r, WAIT_RESULT_MESSAGE);
        EXPECT_EQ(notify_window_drain(w), 0);
    }
    EXPECT_EQ(thread_join(t), 1);
    EXPECT_EQ(log_count_of("WM_DEVICECHANGE DBT_DEVICEARRIVAL\n"), 1);
}

}  // namespace
