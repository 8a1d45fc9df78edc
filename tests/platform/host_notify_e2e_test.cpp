// Device-change notifications from the simulated PC's host, end to end: a board plugged in and
// pulled out reaches a notification window as sent WM_DEVICECHANGE messages in its drain.
#include "platform/event.h"
#include "platform/window.h"

#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The fixture runs the simulated PC as a child process and steers it with short runs of the same
// program over a socket. The window procedure stores each device change in a global list, and
// drain_until waits and peeks until the wanted event is in it. The order in SetUp matters: the
// host must answer first, then the window registers, and the test body starts only when the host
// counts a subscriber.
constexpr char usb_class[] = "{A5DCBF10-6530-11D2-901F-00C04FB951ED}";

struct change {
    uintptr_t event;
    int devtype;
    std::string guid, name;
};
// Global because the window procedure gets no context pointer. It is filled inside the drain, on
// the test's own thread, so it needs no lock.
std::vector<change> changes;
int posted_seen;

intptr_t proc(platform_window* w, unsigned message, uintptr_t wparam, intptr_t lparam, const device_broadcast* b)
{
    if (message != 0x0219) return window_default_proc(w, message, wparam, lparam);
    // The text is copied into strings, so an entry does not depend on the broadcast after the
    // call. Without a broadcast the type is 0 and both texts are empty.
    changes.push_back({wparam, b ? b->devtype : 0, b ? b->guid : "", b ? b->name : ""});
    return 1;
}

std::string bin(const char* name) { return std::string(QUIBEX_BIN_DIR) + "/" + name; }

struct HostNotify : testing::Test {
    std::string dir, sock;
    background_child host;
    platform_window* window = nullptr;

    void SetUp() override
    {
        dir = make_temp_dir("host-notify");
        sock = dir + "/simpc.sock";
        ASSERT_TRUE(host.start({bin("simpc"), "--socket", sock, "serve"}, "", dir + "/simpc-err.txt"));
        // A started process may not listen yet, so the query is repeated until one succeeds.
        ASSERT_TRUE(wait_until([&] { return simpc({"tree"}); }, 5000)) << "simulated PC did not start";
        setenv("QUIBEX_SIM", sock.c_str(), 1);
        window_class c{"host notify test", 0x0200, proc, module_self(), 1, 6};
        ASSERT_EQ(window_register_class(&c), 1);
        window = window_create(0, "host notify test", "dummy window", 0, 50, 50, 100, 100, module_self());
        ASSERT_NE(window, nullptr);
        ASSERT_EQ(window_register_device_notification(window, usb_class, NOTIFY_WINDOW_HANDLE), 1);
        // A board plugged in before the host knows this subscriber could go unreported.
        ASSERT_TRUE(simpc({"wait", "subscribers", "1", "timeout=10000"}));
    }
    void TearDown() override
    {
        // The result is ignored, since gtest also comes here when SetUp failed half way and the
        // host may not be running.
        simpc({"shutdown"});
        host.stop();
    }
    bool simpc(std::vector<std::string> args)
    {
        // For example, unplug 1 is run as simpc --socket <sock> unplug 1.
        args.insert(args.begin(), {bin("simpc"), "--socket", sock});
        return run_child(args, "", 10000).exit_status == 0;
    }
    // Waits and drains as the main loops do until a notification with this event has come.
    bool drain_until(uintptr_t event)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            // The list is searched before waiting, because one drain can bring several events and
            // the wanted one may already be there.
            for (const auto& c : changes)
                if (c.event == event) return true;
            // A wait that times out after 500 ms only leads back to the deadline check.
            if (wait_any_or_message(nullptr, 0, 500, WAKE_SENT_MESSAGES, nullptr) != WAIT_RESULT_MESSAGE) continue;
            unsigned m;
            uintptr_t wp;
            while (window_peek_message(window, &m, &wp) > 0) ++posted_seen;
        }
        return false;
    }
};

TEST_F(HostNotify, APluggedAndPulledBoardArrivesAndLeavesThroughTheDrain)
{
    ASSERT_TRUE(simpc({"plug", "1", "pid=0x0483", "ver=0x0279", "com=3", "serial=1000010"}));
    ASSERT_TRUE(drain_until(0x8000));
    ASSERT_TRUE(drain_until(0x0007));
    std::string arrived;
    for (const auto& c : changes) {
        if (c.event == 0x0007) {
            EXPECT_EQ(c.devtype, 0);
            continue;
        }
        // Only interfaces of the registered class reach this window.
        EXPECT_EQ(c.devtype, 5);
        EXPECT_EQ(c.guid, usb_class);
        // The full name is kept so that the removal can be matched to this very interface.
        if (c.event == 0x8000 && c.name.find("vid_16c0&pid_0483") != std::string::npos) arrived = c.name;
    }
    ASSERT_FALSE(arrived.empty());

    changes.clear();
    ASSERT_TRUE(simpc({"unplug", "1"}));
    ASSERT_TRUE(drain_until(0x8004));
    bool left = false;
    for (const auto& c : changes) left |= c.event == 0x8004 && c.name == arrived;
    EXPECT_TRUE(left);
    // The counter is not cleared between plug and unplug, so this covers both.
    EXPECT_EQ(posted_seen, 0);
}

}  // namespace
