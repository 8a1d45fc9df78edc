// The simulated PC's side of device-change notifications: which windows a notification
// reaches, and a host that goes away.
#include "platform/event.h"
#include "platform/window.h"

#include "device_change_source.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "platform/posix/device_change_source.h"

namespace {

constexpr char usb_class[] = "{A5DCBF10-6530-11D2-901F-00C04FB951ED}";
constexpr char hid_class[] = "{4D1E55B2-F16F-11CF-88CB-001111000030}";

struct delivery {
    platform_window* window;
    uintptr_t event;
};
std::vector<delivery> deliveries;

intptr_t proc(platform_window* w, unsigned message, uintptr_t wparam, intptr_t lparam, const device_broadcast*)
{
    if (message == 0x0219) {
        deliveries.push_back({w, wparam});
        return 1;
    }
    return window_default_proc(w, message, wparam, lparam);
}

platform_window* make_window()
{
    static int registered = 0;
    if (!registered) {
        window_class c{"sim notify test", 0, proc, module_self(), 0, 0};
        registered = window_register_class(&c);
    }
    return window_create(0, "sim notify test", "", 0, 0, 0, 1, 1, module_self());
}

int count_for(platform_window* w)
{
    int n = 0;
    for (const auto& d : deliveries) n += d.window == w;
    return n;
}

void drain_all()
{
    unsigned m;
    uintptr_t wp;
    while (wait_any_or_message(nullptr, 0, 200, WAKE_SENT_MESSAGES, nullptr) == WAIT_RESULT_MESSAGE)
        while (window_peek_message(nullptr, &m, &wp) > 0) {
        }
}

TEST(SimNotify, InterfaceChangesReachOnlyWindowsRegisteredForTheirClass)
{
    device_change_source_install();
    platform_window* usb = make_window();
    platform_window* all = make_window();
    platform_window* none = make_window();
    ASSERT_TRUE(usb && all && none);
    ASSERT_EQ(window_register_device_notification(usb, usb_class, NOTIFY_WINDOW_HANDLE), 1);
    ASSERT_EQ(window_register_device_notification(all, usb_class, NOTIFY_ALL_INTERFACE_CLASSES), 1);

    device_change_send(nullptr, 0x8000, 5, hid_class, "\\\\?\\HID#VID_16C0&PID_0486");
    drain_all();
    EXPECT_EQ(count_for(usb), 0);
    EXPECT_EQ(count_for(all), 1);
    EXPECT_EQ(count_for(none), 0);

    // The class text compares without regard to case.
    device_change_send(nullptr, 0x8004, 5, "{a5dcbf10-6530-11d2-901f-00c04fb951ed}", "\\\\?\\USB#VID_16C0");
    drain_all();
    EXPECT_EQ(count_for(usb), 1);
    EXPECT_EQ(count_for(all), 2);
    EXPECT_EQ(count_for(none), 0);

    // Node changes name no interface and reach every window.
    device_change_send(nullptr, 0x0007, 0, "", "");
    drain_all();
    EXPECT_EQ(count_for(usb), 2);
    EXPECT_EQ(count_for(all), 3);
    EXPECT_EQ(count_for(none), 1);
}

// A source whose far end the test closes, as when the host ends.
int far_end = -1, near_end = -1, closed_count = 0;

TEST(SimNotify, AHostThatGoesAwayNoLongerWakesTheWait)
{
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    near_end = fds[0];
    far_end = fds[1];
    static const device_change_source source = {
        [] { return near_end; },
        [](int fd, device_change* out) {
            ssize_t n = recv(fd, out, sizeof *out, MSG_DONTWAIT);
            return n == (ssize_t)sizeof *out ? 1 : n < 0 ? 0 : -1;
        },
        [](int fd) {
            ++closed_count;
            close(fd);
        },
    };
    device_change_set_source(&source);
    platform_window* w = make_window();
    ASSERT_NE(w, nullptr);
    close(far_end);

    // The hang-up ends one wait; its drain lets the source go.
    EXPECT_EQ(wait_any_or_message(nullptr, 0, 2000, WAKE_SENT_MESSAGES, nullptr), WAIT_RESULT_MESSAGE);
    unsigned m;
    uintptr_t wp;
    EXPECT_EQ(window_peek_message(w, &m, &wp), 0);
    EXPECT_EQ(closed_count, 1);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(wait_any_or_message(nullptr, 0, 150, WAKE_SENT_MESSAGES, nullptr), WAIT_RESULT_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(140));
    device_change_set_source(nullptr);
}

// A source that never runs dry, as a device that keeps coming and going: one pass hands out
// a bounded share and returns, the rest waits, and the wait still wakes for it.
int storm_reads = 0, storm_pipe[2] = {-1, -1};
constexpr int storm_length = 100000;

TEST(SimNotify, AnEndlessRunOfNotificationsDoesNotHoldThePassForever)
{
    ASSERT_EQ(pipe(storm_pipe), 0);
    ASSERT_EQ(write(storm_pipe[1], "x", 1), 1); // readable for the whole test
    static const device_change_source source = {
        [] { return storm_pipe[0]; },
        [](int, device_change* out) {
            if (storm_reads >= storm_length) return 0;
            ++storm_reads;
            std::memset(out, 0, sizeof *out);
            out->event = 0x0007;
            return 1;
        },
        [](int fd) { close(fd); },
    };
    device_change_set_source(&source);
    platform_window* w = make_window();
    ASSERT_NE(w, nullptr);
    deliveries.clear();
    unsigned m;
    uintptr_t wp;
    EXPECT_EQ(window_peek_message(w, &m, &wp), 0);
    EXPECT_GT(count_for(w), 0);
    EXPECT_LT(storm_reads, 1000);
    EXPECT_EQ(count_for(w), storm_reads);
    EXPECT_EQ(wait_any_or_message(nullptr, 0, 0, WAKE_SENT_MESSAGES, nullptr), WAIT_RESULT_MESSAGE);
    int before = storm_reads;
    EXPECT_EQ(window_peek_message(w, &m, &wp), 0);
    EXPECT_GT(storm_reads, before); // the next pass takes up where the last one stopped
    device_change_set_source(nullptr);
}

TEST(SimNotify, WithoutAHostWindowsWorkAndNoNotificationComes)
{
    // No host is reachable under this name.
    setenv("QUIBEX_SIM", "/nonexistent/quibex-sim-socket", 1);
    platform_window* w = make_window();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(window_register_device_notification(w, usb_class, NOTIFY_WINDOW_HANDLE), 1);
    EXPECT_EQ(wait_any_or_message(nullptr, 0, 50, WAKE_SENT_MESSAGES, nullptr), WAIT_RESULT_TIMEOUT);
    EXPECT_EQ(window_post_message(w, 0x0400, 3, 0), 1);
    unsigned m = 0;
    uintptr_t wp = 0;
    EXPECT_EQ(window_peek_message(w, &m, &wp), 1);
    EXPECT_EQ(wp, 3u);
}

}  // namespace
