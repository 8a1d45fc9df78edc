// Hot-plug through the kernel's udev monitor: the notification window's wait sleeps while
// nothing happens, wakes at a plug or an unplug, and one drain takes every waiting event,
// leaving the one rescan flag raised.
#include "support/testbed.h"

#include <gtest/gtest.h>

#include "platform/event.h"
#include "platform/window.h"
#include "runtime/run_log.h"
#include "usb/notify_window.h"

namespace {

// The main loops' wait; the result code.
int wait_for_change(int timeout_ms)
{
    int raw = 0;
    return wait_any_or_message(nullptr, 0, timeout_ms, WAKE_SENT_MESSAGES, &raw);
}

} // namespace

TEST(NativeHotplug, PlugAndUnplugWakeTheWaitAndCollapseIntoOneRescan)
{
    testbed::Machine machine;
    platform_window* w = notify_window_create(module_self());
    ASSERT_NE(w, nullptr);
    usb_rescan_needed = 0;
    EXPECT_EQ(wait_for_change(0), WAIT_RESULT_TIMEOUT); // idle: nothing readable, nothing polled

    struct Case {
        const char* what;
        std::function<void()> act;
    };
    const Case cases[] = {
        {"plug a hub and a disk board behind it", [&] {
             machine.plug_hub("2");
             machine.plug("2.1", testbed::Board{testbed::PID_DISK});
         }},
        {"unplug the hub", [&] { machine.unplug("2"); }},
        {"plug a COM board", [&] { machine.plug("3", testbed::Board{}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.act();
        ASSERT_EQ(wait_for_change(10000), WAIT_RESULT_MESSAGE);
        notify_window_drain(w);
        EXPECT_EQ(usb_rescan_needed, 1);
        usb_rescan_needed = 0;
        // The drain took every event of the change: the next wait sleeps.
        EXPECT_EQ(wait_for_change(0), WAIT_RESULT_TIMEOUT);
    }
}
