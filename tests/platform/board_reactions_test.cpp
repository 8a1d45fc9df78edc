// How boards on the simulated PC react to what programs do: the 134-baud switch, the reboot
// feature report, safe removal, late COM nodes, default configurations and modem lines, and
// the notifications that every change sends.
#include "device_world.h"

#include "platform/event.h"
#include "platform/hid.h"
#include "platform/serial.h"
#include "platform/sim/simpc_notify.h"
#include "platform/window.h"

#include <poll.h>

namespace {

// The whole buffer goes into hid_set_feature, leading zero included, and the transcript shows it
// again as 00a945c26b.
const unsigned char reboot_request[5] = {0x00, 0xA9, 0x45, 0xC2, 0x6B};

// Collects records until the descriptor has been quiet for quiet_ms. The quiet time starts again
// after each batch, so a steady stream can hold the call far longer than quiet_ms. A failed poll
// also ends it, with what came so far.
std::vector<device_change> drain(int fd, int quiet_ms = 200)
{
    std::vector<device_change> out;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, quiet_ms) <= 0) return out;
        device_change n;
        int r;
        while ((r = simpc_notify_read(fd, &n)) > 0) out.push_back(n);
        // A closed stream can stay readable, so polling on after a negative read could spin
        // without end.
        if (r < 0) return out;
    }
}

// Follows one board by its location string through application, bootloader and application again.
// The product id in the interface path tells which of the two is running.
TEST_F(DeviceWorld, TheBaudSwitchSendsABoardToItsBootloaderAtTheSameSocket)
{
    plug({"2", "hub"});
    // The reboot delay keeps the board attached after the 134-baud call, so that the call
    // restoring 9600 still finds it.
    plug({"2.3", "pid=0x0483", "ver=0x0276", "com=6", "reboot_delay=100"});
    iface_member app = find_interface(DEVICE_IFACE_USB_DEVICE, "pid_0483");
    std::string where = location_of(app.node);
    // The plug address 2.3 turns into the last two steps of the path, /2/3: port 3 of the hub at
    // port 2.
    ASSERT_EQ(where, "usb:0/140000/0/2/3");

    // The reboot request opens the port plainly and switches it to 134 baud and back.
    device_file* f = device_open("\\\\.\\COM6", 0, 0);
    ASSERT_NE(f, nullptr);
    serial_config c, copy;
    unsigned size = SERIAL_CONFIG_SIZE;
    ASSERT_EQ(serial_get_config(f, &c, &size), 1);
    EXPECT_EQ(size, (unsigned)SERIAL_CONFIG_SIZE);
    EXPECT_EQ(c.dcb.baud_rate, 9600u);
    // Only the copy changes, so c still holds the 9600-baud settings for the second call.
    copy = c;
    copy.dcb.baud_rate = 134;
    ASSERT_EQ(serial_set_config(f, &copy, size), 1);
    EXPECT_EQ(serial_set_config(f, &c, size), 1) << "the board is still there for the second call";
    device_close(f);

    // The switch takes place after the port calls have returned; without this wait the lookups
    // could still see the application's interfaces.
    wait({"bootloader", "2.3"});
    iface_member boot = find_interface(DEVICE_IFACE_USB_DEVICE, "pid_0478");
    ASSERT_NE(boot.node, 0u);
    EXPECT_EQ(location_of(boot.node), where);
    // A node of 0 means that no present interface matched.
    EXPECT_EQ(find_interface(DEVICE_IFACE_USB_DEVICE, "pid_0483").node, 0u);
    iface_member hid = find_interface(DEVICE_IFACE_HID, "pid_0478");
    device_file* h = device_open(hid.path.c_str(), 3, DEVICE_FLAG_OVERLAPPED);
    ASSERT_NE(h, nullptr);
    unsigned page, usage;
    ASSERT_EQ(hid_get_caps(h, &page, &usage), 1);
    EXPECT_EQ(usage, 31u) << "the board code of release 0x0276";
    device_close(h);

    // Reading the configuration leaves no config entry, so the two entries are the two set calls
    // in order.
    auto configs = transcript_select(world.transcript(), {{"what", "config"}, {"at", "2.3"}});
    ASSERT_EQ(configs.size(), 2u);
    EXPECT_EQ(configs[0].get("baud"), "134");
    EXPECT_EQ(configs[0].get("termios_baud"), "134") << "a real line change on the pseudo-terminal";
    EXPECT_EQ(configs[1].get("baud"), "9600");

    // Programming ends with the block that starts the application: back at the same socket.
    ASSERT_EQ(world.ask({"run", "2.3"}), "ok");
    wait({"app", "2.3"});
    EXPECT_EQ(location_of(find_interface(DEVICE_IFACE_USB_DEVICE, "pid_0483").node), where);
}

// Sends a wrong report first and the right one second through the same open file, so the
// bootloader can only be the answer to the second.
TEST_F(DeviceWorld, TheRebootFeatureReportOnTheEmulatedSerialInterface)
{
    plug({"4", "pid=0x0486", "reboot_delay=50"});
    iface_member seremu = find_interface(DEVICE_IFACE_HID, "&mi_01");
    device_file* f = device_open(seremu.path.c_str(), 0, DEVICE_FLAG_NO_BUFFERING);
    ASSERT_NE(f, nullptr);
    const unsigned char other[5] = {0, 1, 2, 3, 4};
    ASSERT_EQ(hid_set_feature(f, other, 5), 1);
    // The 300 ms wait is well past the 50 ms reboot delay, so a reboot set off by the wrong bytes
    // would have shown up here.
    ASSERT_EQ(world.ask({"wait", "bootloader", "4", "timeout=300"}), "err timeout") << "only the reboot code";
    ASSERT_EQ(hid_set_feature(f, reboot_request, 5), 1);
    device_close(f);
    wait({"bootloader", "4"});
    auto features = transcript_select(world.transcript(), {{"what", "feature"}, {"at", "4"}});
    // The ignored report is recorded as well, which puts the reboot request at index 1.
    ASSERT_EQ(features.size(), 2u);
    EXPECT_EQ(features[1].get("bytes"), "00a945c26b");
    EXPECT_EQ(features[1].get("result"), "ok");
}

TEST_F(DeviceWorld, SafeRemovalOfTheBoardsDiskAndAVetoedOne)
{
    plug({"1", "pid=0x0484"});
    iface_member disk = find_interface(DEVICE_IFACE_DISK, "usbstor");
    devnode storage = 0;
    // The eject request goes to the disk's parent, the USB storage function, and not to the disk
    // node itself.
    ASSERT_EQ(devtree_parent(disk.node, &storage), 1);

    // While the fault is set the request returns 0 and the disk stays listed; once it is cleared
    // the same call on the same node succeeds.
    ASSERT_EQ(world.ask({"fault", "1:storage", "eject_veto"}), "ok");
    EXPECT_EQ(devtree_request_eject(storage), 0);
    EXPECT_NE(find_interface(DEVICE_IFACE_DISK, "usbstor").node, 0u);
    ASSERT_EQ(world.ask({"fault", "clear"}), "ok");
    EXPECT_EQ(devtree_request_eject(storage), 1);
    EXPECT_EQ(find_interface(DEVICE_IFACE_DISK, "usbstor").node, 0u);
    // The board's emulated serial stays.
    EXPECT_NE(find_interface(DEVICE_IFACE_HID, "pid_0484&mi_02").node, 0u);

    auto ejects = transcript_select(world.transcript(), {{"what", "eject"}, {"at", "1"}});
    ASSERT_EQ(ejects.size(), 2u);
    EXPECT_EQ(ejects[0].get("result"), "vetoed");
    EXPECT_EQ(ejects[1].get("result"), "ok");
    // Searching backwards from position 0 makes this a prefix check; what follows the last
    // backslash is left open.
    EXPECT_EQ(lowercase(ejects[1].get("id")).rfind("usb\\vid_16c0&pid_0484&mi_00\\", 0), 0u);
}

// The default configuration is stored before the port is opened, because the open is what applies
// its modem lines. The transcript is read after the close, so it holds both opens and the later
// line changes.
TEST_F(DeviceWorld, DefaultsModemLinesAndAComOpenRefusedAFewTimes)
{
    plug({"3", "pid=0x0483", "com=12"});
    serial_config c;
    unsigned size = SERIAL_CONFIG_SIZE;
    ASSERT_EQ(serial_get_default_config("COM12", &c, &size), 1);
    c.dcb.baud_rate = 9600;
    c.dcb.f_dtr_control = 0;
    c.dcb.f_rts_control = 0;
    ASSERT_EQ(serial_set_default_config("COM12", &c, SERIAL_CONFIG_SIZE), 1);
    // The size is passed by pointer, so it is set afresh before it is used again.
    size = SERIAL_CONFIG_SIZE;
    EXPECT_EQ(serial_get_default_config("COM99", &c, &size), 0);

    // One open is refused with error 2, and the next one goes through.
    ASSERT_EQ(world.ask({"fault", "3:com", "open", "2", "1"}), "ok");
    EXPECT_EQ(device_open("\\\\.\\COM12", 0, DEVICE_FLAG_OVERLAPPED), nullptr);
    EXPECT_EQ(os_last_error(), (unsigned)OS_ERROR_FILE_NOT_FOUND);
    device_file* f = device_open("\\\\.\\COM12", 0, DEVICE_FLAG_OVERLAPPED | DEVICE_FLAG_NO_BUFFERING);
    ASSERT_NE(f, nullptr);
    serial_timeouts t;
    ASSERT_EQ(serial_get_timeouts(f, &t), 1);
    t = serial_timeouts{0xFFFFFFFFu, 0, 16, 0, 0};
    ASSERT_EQ(serial_set_timeouts(f, &t), 1);
    serial_timeouts back;
    ASSERT_EQ(serial_get_timeouts(f, &back), 1);
    // The third value of the initializer, 16, is the one that comes back as the total read
    // constant.
    EXPECT_EQ(back.read_total_constant, 16u);
    ASSERT_EQ(serial_escape(f, SERIAL_SETDTR), 1);
    ASSERT_EQ(serial_escape(f, SERIAL_SETRTS), 1);
    device_close(f);

    auto t2 = world.transcript();
    auto defaults = transcript_select(t2, {{"what", "default"}, {"name", "COM12"}});
    ASSERT_EQ(defaults.size(), 1u);
    EXPECT_EQ(defaults[0].get("dtr_control"), "0");
    auto opens = transcript_select(t2, {{"what", "open"}, {"at", "3"}});
    // The refused open is recorded too, so the successful one is at index 1.
    ASSERT_EQ(opens.size(), 2u);
    EXPECT_EQ(opens[0].get("error"), "2");
    EXPECT_EQ(opens[1].get("result"), "ok");
    EXPECT_EQ(opens[1].get("dtr"), "0") << "opened with the default's lines";
    EXPECT_EQ(opens[1].get("rts"), "0");
    // The open left both lines at 0, so the one raised entry for each line comes from its
    // serial_escape call.
    EXPECT_EQ(transcript_select(t2, {{"what", "dtr"}, {"value", "1"}}).size(), 1u);
    EXPECT_EQ(transcript_select(t2, {{"what", "rts"}, {"value", "1"}}).size(), 1u);
}

// Reads the raw notification stream in three bursts: the arrival, the late COM node and the
// removal. Each drain must finish before the next step, or records of two steps would mix.
TEST_F(DeviceWorld, NotificationsForArrivalsRemovalsAndALateComNode)
{
    int fd = simpc_notify_open();
    ASSERT_GE(fd, 0);
    // A board plugged before the host counts the subscriber could arrive unannounced.
    wait({"subscribers", "1"});
    // The COM delay of 300 ms is longer than the drain's default quiet time of 200 ms, so the
    // first drain returns before the port exists. The second waits up to 1000 ms of quiet and so
    // spans the rest of the delay.
    plug({"5", "pid=0x0483", "com=8", "com_delay=300"});
    std::vector<device_change> got = drain(fd);
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[0].event, 0x8000);
    EXPECT_EQ(got[0].devtype, 5);
    EXPECT_STREQ(got[0].guid, "{A5DCBF10-6530-11D2-901F-00C04FB951ED}");
    EXPECT_NE(std::string(got[0].name).find("pid_0483"), std::string::npos);
    EXPECT_EQ(got.back().event, 0x0007);

    // The COM node comes after its USB node, announced as a node change.
    device_list* ports = devices_present(DEVICE_SETUP_PORTS);
    devnode n;
    // Sampled before the second drain; afterwards the port would be there and the lookup would
    // prove nothing.
    bool early = device_list_device(ports, 0, &n);
    device_list_close(ports);
    got = drain(fd, 1000);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].event, 0x0007);
    ports = devices_present(DEVICE_SETUP_PORTS);
    EXPECT_FALSE(early);
    EXPECT_EQ(device_list_device(ports, 0, &n), 1);
    device_list_close(ports);

    ASSERT_EQ(world.ask({"unplug", "5"}), "ok");
    got = drain(fd);
    bool removed = false;
    // The removal may stand anywhere in the burst, so every record is looked at.
    for (auto& g : got) removed = removed || (g.event == 0x8004 && std::string(g.name).find("pid_0483") != std::string::npos);
    EXPECT_TRUE(removed);

    // The host going away ends the subscription.
    world.stop();
    device_change last;
    // Records still waiting are read and dropped until the read turns negative, which marks the
    // end of the stream.
    EXPECT_TRUE(wait_until([&] { return simpc_notify_read(fd, &last) < 0; }, 5000));
    simpc_notify_close(fd);
}

// Answers the device change message 0x0219 itself with 1 and leaves the others to the default
// procedure.
intptr_t quiet_proc(platform_window* w, unsigned m, uintptr_t wp, intptr_t lp, const device_broadcast*)
{
    return m == 0x0219 ? 1 : window_default_proc(w, m, wp, lp);
}

// One wait covers both a pending port read and the window's messages. The test has it time out,
// then wake for the read, then wake for the arrival.
TEST_F(DeviceWorld, TheCombinedWaitWakesForAPortReadAndForAnArrival)
{
    plug({"3", "pid=0x0483", "com=4"});
    window_class wc{"device contract window", 0x0200, quiet_proc, module_self(), 1, 6};
    ASSERT_EQ(window_register_class(&wc), 1);
    platform_window* win = window_create(0, "device contract window", "dummy window", 0, 50, 50, 100, 100, module_self());
    ASSERT_NE(win, nullptr);
    ASSERT_EQ(window_register_device_notification(win, "{A5DCBF10-6530-11D2-901F-00C04FB951ED}", 0), 1);
    // The window's registration has to reach the host before board 6 is plugged, or its arrival
    // would be missed.
    wait({"subscribers", "1"});

    device_file* f = device_open("COM4", 0, DEVICE_FLAG_OVERLAPPED);
    ASSERT_NE(f, nullptr);
    // With the first two fields at their maximum, a read ends as soon as any byte is there, or
    // after 60000 ms. That is why one sent byte completes the 32-byte read.
    serial_timeouts first_byte = {0xFFFFFFFFu, 0xFFFFFFFFu, 60000, 0, 0};
    ASSERT_EQ(serial_set_timeouts(f, &first_byte), 1);
    platform_event* ev = event_create(1, 0);
    device_overlapped* ov = device_overlapped_create(ev);
    char buf[32];
    unsigned n;
    // A result of 0 with the pending error means the read is under way; buf and ov must stay alive
    // until it completes.
    ASSERT_EQ(device_read(f, buf, sizeof buf, &n, ov), 0);
    ASSERT_EQ(os_last_error(), (unsigned)OS_ERROR_IO_PENDING);
    platform_event* list[1] = {ev};
    EXPECT_EQ(wait_any_or_message(list, 1, 100, WAKE_SENT_MESSAGES, nullptr), WAIT_RESULT_TIMEOUT);

    ASSERT_EQ(world.ask({"send", "3", "x"}), "ok");
    // The result 0 is the index of ev in the list.
    EXPECT_EQ(wait_any_or_message(list, 1, 5000, WAKE_SENT_MESSAGES, nullptr), 0);
    ASSERT_EQ(device_overlapped_result(f, ov, &n), 1);
    EXPECT_EQ(n, 1u);

    plug({"6", "pid=0x0486"});
    // Clears the signal of the finished read, which could otherwise answer the wait meant for the
    // arrival.
    event_reset(ev);
    int raw = 0;
    EXPECT_EQ(wait_any_or_message(list, 1, 5000, WAKE_SENT_MESSAGES, &raw), WAIT_RESULT_MESSAGE);
    // With one event in the list, index 0 is the event and the raw value 1, just past it, stands
    // for a message.
    EXPECT_EQ(raw, 1);
    unsigned m;
    uintptr_t wp;
    // Takes messages until none is left, so the arrival is handled before the test ends.
    while (window_peek_message(win, &m, &wp) > 0) {
    }
    // The file goes first, then the overlapped record, and last the event that record was created
    // with.
    device_close(f);
    device_overlapped_free(ov);
    event_close(ev);
}

}  // namespace
