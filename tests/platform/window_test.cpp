// The notification window and its drain, the same in both builds: creation, device-interface
// registration, a posted message returned by the drain, sent messages and device-change
// notifications handed to the window procedure inside it.
#include "platform/event.h"
#include "platform/window.h"

#include "device_change_source.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

// The tests create windows of one shared class and record each call of its procedure in a global
// list. A posted message is returned by window_peek_message, while a sent message or device change
// runs the procedure inside that call and shows up only in the list. So the usual order is to
// wait, drain, and then search the list. The list is never cleared, and the tests pick out their
// entries by window and message.
constexpr unsigned msg_create = 0x0001, msg_nccreate = 0x0081, msg_devicechange = 0x0219;
constexpr unsigned msg_user = 0x0400;
constexpr char usb_interface_class[] = "{A5DCBF10-6530-11D2-901F-00C04FB951ED}";
constexpr char class_name[] = "Quibex Port Monitor";

// One call of the procedure. The broadcast is kept as a copy, and has_broadcast tells a call
// without one from a call whose broadcast is empty.
struct seen_message {
    platform_window* window;
    unsigned message;
    uintptr_t wparam;
    bool has_broadcast;
    device_broadcast broadcast;
    std::thread::id thread;
};
std::vector<seen_message> seen;

intptr_t recording_procedure(platform_window* w, unsigned message, uintptr_t wparam, intptr_t lparam,
                             const device_broadcast* b)
{
    seen_message m{w, message, wparam, b != nullptr, device_broadcast{}, std::this_thread::get_id()};
    if (b) m.broadcast = *b;
    // Stored before any of the returns below, so no message is missed.
    seen.push_back(m);
    // An unusual answer, which lets the sender check that the procedure's own return value comes
    // back to it.
    if (message == msg_user + 7) return 1234;
    if (message == msg_devicechange) return 1;
    return window_default_proc(w, message, wparam, lparam);
}

// Gives copies, so a result stays valid while later messages make the list grow.
std::vector<seen_message> seen_by(platform_window* w, unsigned message)
{
    std::vector<seen_message> out;
    for (const auto& m : seen)
        if (m.window == w && m.message == message) out.push_back(m);
    return out;
}

// One class per process (all tests share one process under Wine).
platform_window* make_window()
{
    static int registered = 0;
    // A failed registration leaves 0 behind, so the next call tries again.
    if (!registered) {
        window_class c{class_name, 0x0200, recording_procedure, module_self(), 1, 6};
        registered = window_register_class(&c);
    }
    if (!registered) return nullptr;
    return window_create(0, class_name, "dummy window", 0, 50, 50, 100, 100, module_self());
}

// Peeks until nothing is left; returns the posted messages it took out.
std::vector<unsigned> drain(platform_window* w)
{
    // Sent messages handled during the peeks are not in this result, so an empty vector means that
    // nothing was posted.
    std::vector<unsigned> posted;
    unsigned message;
    uintptr_t wparam;
    while (window_peek_message(w, &message, &wparam) > 0) posted.push_back(message);
    return posted;
}

TEST(Window, CreationMessagesReachTheProcedureOnTheCreatingThread)
{
    platform_window* w = make_window();
    ASSERT_NE(w, nullptr);
    EXPECT_NE(window_number(w), 0);
    EXPECT_EQ(window_number(nullptr), 0);
    // Positions in the list, with -1 for a message not found; only the first of each kind counts.
    int nccreate = -1, create = -1;
    for (int i = 0; i < (int)seen.size(); ++i) {
        // Windows of earlier tests may have left entries here too.
        if (seen[i].window != w) continue;
        EXPECT_EQ(seen[i].thread, std::this_thread::get_id());
        if (seen[i].message == msg_nccreate && nccreate < 0) nccreate = i;
        if (seen[i].message == msg_create && create < 0) create = i;
    }
    ASSERT_GE(nccreate, 0);
    // As nccreate is at least 0 here, this also fails if the create message never came.
    EXPECT_GT(create, nccreate);
    // A second window of the class is another window.
    platform_window* other = make_window();
    ASSERT_NE(other, nullptr);
    EXPECT_NE(window_number(other), window_number(w));
}

TEST(Window, UnknownOrRepeatedClassesAreRefused)
{
    // Makes sure the class is registered whichever test runs first, so that the call below is a
    // repeat.
    ASSERT_NE(make_window(), nullptr);
    window_class again{class_name, 0x0200, recording_procedure, module_self(), 1, 6};
    EXPECT_EQ(window_register_class(&again), 0);
    EXPECT_EQ(window_create(0, "No Such Window Class", "dummy window", 0, 50, 50, 100, 100, module_self()), nullptr);
}

TEST(Window, RegistersForDeviceInterfaceNotifications)
{
    platform_window* w = make_window();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(window_register_device_notification(w, usb_interface_class, NOTIFY_WINDOW_HANDLE), 1);
    // Lower-case digits are accepted as well.
    EXPECT_EQ(window_register_device_notification(w, "{a5dcbf10-6530-11d2-901f-00c04fb951ed}", NOTIFY_WINDOW_HANDLE), 1);
    EXPECT_EQ(window_register_device_notification(w, usb_interface_class, NOTIFY_ALL_INTERFACE_CLASSES), 1);
    // In turn: empty, without braces, one digit short, a G that is no hex digit, and a plus in
    // place of a hyphen.
    for (const char* bad : {"", "A5DCBF10-6530-11D2-901F-00C04FB951ED", "{A5DCBF10-6530-11D2-901F-00C04FB951E}",
                            "{A5DCBF10-6530-11D2-901F-00C04FB951EG}", "{A5DCBF10+6530-11D2-901F-00C04FB951ED}"})
        EXPECT_EQ(window_register_device_notification(w, bad, NOTIFY_WINDOW_HANDLE), 0) << bad;
    EXPECT_EQ(window_register_device_notification(w, nullptr, NOTIFY_WINDOW_HANDLE), 0);
}

TEST(Drain, APostedMessageIsReturnedAndNotDispatched)
{
    platform_window* w = make_window();
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(window_post_message(w, msg_user + 5, 77, 0), 1);
    // A sent-messages wait does not end for it...
    int raw = 0;
    EXPECT_EQ(wait_any_or_message(nullptr, 0, 100, WAKE_SENT_MESSAGES, &raw), WAIT_RESULT_TIMEOUT);
    EXPECT_EQ(raw, 258);
    // ...a wait for all input does.
    EXPECT_EQ(wait_any_or_message(nullptr, 0, 2000, WAKE_ALL_INPUT, &raw), WAIT_RESULT_MESSAGE);
    // For a message the raw value equals the number of events in the list: 0 here, and 1 in the
    // test that passes one event.
    EXPECT_EQ(raw, 0);
    unsigned message = 0;
    uintptr_t wparam = 0;
    ASSERT_EQ(window_peek_message(w, &message, &wparam), 1);
    EXPECT_EQ(message, msg_user + 5);
    EXPECT_EQ(wparam, 77u);
    EXPECT_EQ(window_peek_message(w, &message, &wparam), 0);
    // The peek gave the message to the caller, and the procedure never saw it.
    EXPECT_TRUE(seen_by(w, msg_user + 5).empty());
}

TEST(Drain, ASentMessageIsHandedToTheProcedureInsideTheDrain)
{
    platform_window* w = make_window();
    ASSERT_NE(w, nullptr);
    intptr_t answer = 0;
    // The send does not return until the procedure has answered, so it needs its own thread while
    // this one drains. Joining before the drain would leave both threads waiting for each other.
    std::thread sender([&] { answer = window_send_message(w, msg_user + 7, 99, 0); });
    int raw = -5;
    ASSERT_EQ(wait_any_or_message(nullptr, 0, 5000, WAKE_SENT_MESSAGES, &raw), WAIT_RESULT_MESSAGE);
    EXPECT_EQ(raw, 0);
    // The wait only reports that a message is there; the procedure has not run yet.
    EXPECT_TRUE(seen_by(w, msg_user + 7).empty());
    EXPECT_TRUE(drain(w).empty());
    sender.join();
    auto got = seen_by(w, msg_user + 7);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].wparam, 99u);
    // The procedure ran on the window's thread, not on the sender's.
    EXPECT_EQ(got[0].thread, std::this_thread::get_id());
    EXPECT_EQ(answer, 1234);
    // From the window's own thread the procedure is called at once.
    EXPECT_EQ(window_send_message(w, msg_user + 7, 5, 0), 1234);
    EXPECT_EQ(seen_by(w, msg_user + 7).size(), 2u);
}

TEST(Drain, ASetEventComesBeforeAWaitingMessage)
{
    platform_window* w = make_window();
    ASSERT_NE(w, nullptr);
    // Auto reset and set from the start: the first wait takes the event, so the second finds only
    // the message.
    platform_event* e = event_create(0, 1);
    ASSERT_EQ(window_post_message(w, msg_user + 9, 1, 0), 1);
    int raw = -5;
    // The return value is the event's index here. Raw is 0 too, so the return value is what tells
    // an event from a message.
    EXPECT_EQ(wait_any_or_message(&e, 1, 0, WAKE_ALL_INPUT, &raw), 0);
    EXPECT_EQ(raw, 0);
    EXPECT_EQ(wait_any_or_message(&e, 1, 0, WAKE_ALL_INPUT, &raw), WAIT_RESULT_MESSAGE);
    EXPECT_EQ(raw, 1);
    EXPECT_EQ(drain(w), std::vector<unsigned>{msg_user + 9});
    event_close(e);
}

TEST(Drain, DeviceChangeNotificationsArriveAsSentMessagesWithTheirBroadcast)
{
    device_change_source_install();
    platform_window* w = make_window();
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(window_register_device_notification(w, usb_interface_class, NOTIFY_WINDOW_HANDLE), 1);
    const std::string name = "\\\\?\\USB#VID_16C0&PID_0483#12345#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
    device_change_send(w, 0x8000, 5, usb_interface_class, name.c_str());
    // This change names no interface, so it arrives without a broadcast.
    device_change_send(w, 0x0007, 0, "", "");
    device_change_send(w, 0x8004, 5, usb_interface_class, name.c_str());
    // Longer than the name field, which keeps its last place for the ending zero.
    const std::string long_name(300, 'x');
    device_change_send(w, 0x8000, 5, usb_interface_class, long_name.c_str());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The four notifications may come over several passes. The deadline ends the loop if one is
    // missing, and the size check below then fails.
    while (seen_by(w, msg_devicechange).size() < 4 && std::chrono::steady_clock::now() < deadline) {
        if (wait_any_or_message(nullptr, 0, 1000, WAKE_SENT_MESSAGES, nullptr) == WAIT_RESULT_MESSAGE) {
            EXPECT_TRUE(drain(w).empty());
        }
    }
    device_change_finish();
    auto got = seen_by(w, msg_devicechange);
    ASSERT_EQ(got.size(), 4u);
    // The entries are checked in the order in which they were sent.
    EXPECT_EQ(got[0].wparam, 0x8000u);
    ASSERT_TRUE(got[0].has_broadcast);
    EXPECT_EQ(got[0].broadcast.devtype, 5);
    EXPECT_STREQ(got[0].broadcast.guid, usb_interface_class);
    EXPECT_EQ(got[0].broadcast.name, name);
    EXPECT_EQ(got[1].wparam, 0x0007u);
    EXPECT_FALSE(got[1].has_broadcast);
    EXPECT_EQ(got[2].wparam, 0x8004u);
    ASSERT_TRUE(got[2].has_broadcast);
    EXPECT_EQ(got[2].broadcast.name, name);
    // A name longer than the field is cut to it.
    EXPECT_EQ(got[3].broadcast.name, long_name.substr(0, sizeof got[3].broadcast.name - 1));
    // The notifications too were handled on the thread that drains.
    for (const auto& m : got) EXPECT_EQ(m.thread, std::this_thread::get_id());
}

}  // namespace
