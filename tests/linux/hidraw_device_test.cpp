// The native backend's HID requests and report transfers on umockdev's hidraw nodes, with the
// board's side played by the hidraw fake.
#include "platform/device_file.h"
#include "platform/event.h"
#include "platform/hid.h"
#include "platform/os_error.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/hidraw_fake.h"
#include "support/overlapped_io.h"
#include "support/testbed.h"

namespace {

struct open_node {
    device_file* f;
    explicit open_node(const std::string& node) : f(device_open(node.c_str(), DEVICE_SHARE_READ | DEVICE_SHARE_WRITE, DEVICE_FLAG_OVERLAPPED)) {}
    ~open_node()
    {
        if (f) device_close(f);
    }
};

std::string report_of(char fill, size_t n = 64)
{
    std::string r;
    for (size_t i = 0; i < n; ++i) r += (char)(fill + i % 7);
    return r;
}

// Starts a read; 1 if it completed at once, 0 if pending, -1 if it failed at once.
int start_read(device_file* f, overlapped_io& io, unsigned char* buffer, unsigned len, unsigned* count)
{
    device_overlapped_zero(io.ov);
    event_reset(io.event);
    if (device_read(f, buffer, len, count, io.ov)) return 1;
    return os_last_error() == OS_ERROR_IO_PENDING ? 0 : -1;
}

// One read, waited for (bounded); the report or "" with *ok false.
std::string read_report(device_file* f, bool* ok)
{
    overlapped_io io;
    unsigned char buffer[256];
    unsigned count = 0;
    int r = start_read(f, io, buffer, sizeof buffer, &count);
    *ok = r == 1;
    if (r == 0 && event_wait(io.event, 10000) == 0) *ok = device_overlapped_result(f, io.ov, &count);
    return *ok ? std::string((const char*)buffer, count) : std::string();
}

TEST(HidrawDevice, AttributesAndTopLevelCollectionOfEachInterface)
{
    struct {
        testbed::Board board;
        size_t node;
        unsigned page, usage;
    } cases[] = {
        {testbed::Board{testbed::PID_SEREMU, 0x0280}, 1, 0xFFC9, 0x0004}, // emulated serial
        {testbed::Board{testbed::PID_SEREMU, 0x0280}, 0, 0x0001, 0x0006}, // its keyboard
        {testbed::Board{testbed::PID_BOOTLOADER, 0x0103, "", 37}, 0, 0xFF9C, 37},
        {testbed::Board{testbed::PID_DISK, 0x0280}, 1, 0xFFC9, 0x0004}, // behind its disk
    };
    testbed::Machine m;
    int port = 1;
    for (auto& c : cases) {
        SCOPED_TRACE(c.board.pid);
        testbed::HidrawBoard board(m, c.board);
        const testbed::Plugged& p = m.plug(std::to_string(port++), c.board);
        ASSERT_EQ(board.nodes(), p.hidraws.size());
        ASSERT_LT(c.node, p.hidraws.size());
        open_node n(p.hidraws[c.node]);
        ASSERT_NE(n.f, nullptr) << os_last_error();
        unsigned vid = 0, pid = 0, version = 0, page = 0, usage = 0;
        ASSERT_TRUE(hid_get_attributes(n.f, &vid, &pid, &version)) << os_last_error();
        EXPECT_EQ(vid, 0x16C0u);
        EXPECT_EQ(pid, c.board.pid);
        EXPECT_EQ(version, c.board.ver);
        ASSERT_TRUE(hid_get_caps(n.f, &page, &usage)) << os_last_error();
        EXPECT_EQ(page, c.page);
        EXPECT_EQ(usage, c.usage);
    }
}

TEST(HidrawDevice, CapsFromAGivenDescriptorAndRefusalOfABrokenOne)
{
    testbed::Machine m;
    testbed::Board b{testbed::PID_BOOTLOADER};
    testbed::HidrawBoard board(m, b);
    const testbed::Plugged& p = m.plug("1", b);
    // Two top-level collections: the first one answers, as the node stands for both.
    board.node(0).set_descriptor(testbed::Machine::hid_descriptor(0xFF9C, 0x21) +
                                 testbed::Machine::hid_descriptor(0xFFC9, 0x04));
    open_node n(p.hidraws[0]);
    ASSERT_NE(n.f, nullptr);
    unsigned page = 0, usage = 0;
    ASSERT_TRUE(hid_get_caps(n.f, &page, &usage));
    EXPECT_EQ(page, 0xFF9Cu);
    EXPECT_EQ(usage, 0x21u);
    board.node(0).set_descriptor(std::string("\x06\xC9\xFF\x09\x04\xA1\x01", 7)); // never closed
    EXPECT_FALSE(hid_get_caps(n.f, &page, &usage));
}

// Each read gives one report behind report number 0, as Windows gives an unnumbered report;
// each write goes to the board as one report, written as given.
TEST(HidrawDevice, ReportsMoveOneATimeBothWays)
{
    testbed::Machine m;
    testbed::Board b{testbed::PID_SEREMU};
    testbed::HidrawBoard board(m, b);
    const testbed::Plugged& p = m.plug("1", b);
    testbed::HidrawNode& seremu = board.node(1);
    open_node n(p.hidraws[1]);
    ASSERT_NE(n.f, nullptr);

    // A read waiting before the board sends anything wakes for the report.
    overlapped_io io;
    unsigned char buffer[256];
    unsigned count = 0;
    ASSERT_EQ(start_read(n.f, io, buffer, sizeof buffer, &count), 0);
    seremu.queue_report(report_of('a'));
    ASSERT_EQ(event_wait(io.event, 10000), 0);
    ASSERT_TRUE(device_overlapped_result(n.f, io.ov, &count));
    EXPECT_EQ(std::string((const char*)buffer, count), std::string(1, '\0') + report_of('a'));

    // Reports queued together stay apart, in order.
    seremu.queue_report(report_of('b'));
    seremu.queue_report(report_of('c', 10));
    seremu.queue_report(report_of('d'));
    for (std::string want : {report_of('b'), report_of('c', 10), report_of('d')}) {
        bool ok = false;
        EXPECT_EQ(read_report(n.f, &ok), std::string(1, '\0') + want);
        EXPECT_TRUE(ok);
    }

    std::string out1 = std::string(1, '\0') + report_of('x');
    std::string out2 = std::string(1, '\0') + report_of('y');
    for (const std::string& out : {out1, out2}) {
        overlapped_io w;
        count = 0;
        if (!device_write(n.f, out.data(), (unsigned)out.size(), &count, w.ov)) {
            ASSERT_EQ(os_last_error(), (unsigned)OS_ERROR_IO_PENDING);
            ASSERT_EQ(event_wait(w.event, 10000), 0);
            ASSERT_TRUE(device_overlapped_result(n.f, w.ov, &count));
        }
        EXPECT_EQ(count, out.size());
    }
    EXPECT_EQ(seremu.written(), (std::vector<std::string>{out1, out2}));
    EXPECT_TRUE(board.node(0).written().empty());
}

// A board that numbers its reports gives them with their number, which the read keeps.
TEST(HidrawDevice, NumberedReportsAreReadAsTheyCome)
{
    testbed::Machine m;
    testbed::Board b{testbed::PID_SEREMU};
    testbed::HidrawBoard board(m, b);
    const testbed::Plugged& p = m.plug("1", b);
    std::string numbered = testbed::Machine::hid_descriptor(0xFFC9, 0x04);
    numbered.insert(numbered.find('\xA1') + 2, std::string("\x85\x03", 2)); // Report ID 3
    board.node(1).set_descriptor(numbered);
    open_node n(p.hidraws[1]);
    ASSERT_NE(n.f, nullptr);
    std::string report = "\x03" + report_of('n');
    board.node(1).queue_report(report);
    bool ok = false;
    EXPECT_EQ(read_report(n.f, &ok), report);
    EXPECT_TRUE(ok);
}

TEST(HidrawDevice, FeatureReportReachesTheBoardAsGiven)
{
    testbed::Machine m;
    testbed::Board b{testbed::PID_SEREMU};
    testbed::HidrawBoard board(m, b);
    const testbed::Plugged& p = m.plug("1", b);
    std::atomic<int> seen{0};
    board.node(1).on_feature([&](const std::string&) {
        seen++;
        return 0;
    });
    open_node n(p.hidraws[1]);
    ASSERT_NE(n.f, nullptr);
    const unsigned char reboot[5] = {0x00, 0xA9, 0x45, 0xC2, 0x6B};
    ASSERT_TRUE(hid_set_feature(n.f, reboot, sizeof reboot)) << os_last_error();
    EXPECT_EQ(board.node(1).features(), (std::vector<std::string>{std::string((const char*)reboot, 5)}));
    EXPECT_EQ(seen.load(), 1);

    // A board that stalls the request: the call fails.
    board.node(1).on_feature([](const std::string&) { return EPIPE; });
    EXPECT_FALSE(hid_set_feature(n.f, reboot, sizeof reboot));
    EXPECT_EQ(board.node(1).features().size(), 2u);
}

// The board vanishes under an open node: a read in flight ends with failure, the next ones
// fail, and nothing keeps reading a node that only says EIO.
TEST(HidrawDevice, VanishedBoardEndsAPendingReadWithoutSpinning)
{
    testbed::Machine m;
    testbed::Board b{testbed::PID_SEREMU};
    testbed::HidrawBoard board(m, b);
    const testbed::Plugged& p = m.plug("1", b);
    open_node n(p.hidraws[1]);
    ASSERT_NE(n.f, nullptr);
    overlapped_io io;
    unsigned char buffer[256];
    unsigned count = 0;
    ASSERT_EQ(start_read(n.f, io, buffer, sizeof buffer, &count), 0);
    size_t reads_before = board.node(1).reads();
    board.gone();
    ASSERT_EQ(event_wait(io.event, 10000), 0);
    EXPECT_FALSE(device_overlapped_result(n.f, io.ov, &count));
    EXPECT_NE(os_last_error(), (unsigned)OS_ERROR_IO_INCOMPLETE);

    // Later reads fail too, at once or when they end; none stays pending for ever.
    for (int i = 0; i < 3; ++i) {
        int r = start_read(n.f, io, buffer, sizeof buffer, &count);
        if (r == 0) {
            ASSERT_EQ(event_wait(io.event, 10000), 0);
            EXPECT_FALSE(device_overlapped_result(n.f, io.ov, &count));
        } else {
            EXPECT_EQ(r, -1);
        }
    }
    // A spinning I/O thread would ask the node thousands of times in this while.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LE(board.node(1).reads() - reads_before, 5u);

    const std::string out(65, '\0');
    overlapped_io w;
    bool wrote = device_write(n.f, out.data(), (unsigned)out.size(), &count, w.ov);
    if (!wrote && os_last_error() == OS_ERROR_IO_PENDING) {
        ASSERT_EQ(event_wait(w.event, 10000), 0);
        wrote = device_overlapped_result(n.f, w.ov, &count);
    }
    EXPECT_FALSE(wrote);
    unsigned vid, pid, version;
    EXPECT_FALSE(hid_get_attributes(n.f, &vid, &pid, &version));
}

} // namespace
