// Opening boards' channels on the simulated PC, and their reads and writes, at once or
// overlapped.
#include "device_world.h"

#include "platform/event.h"
#include "platform/hid.h"
#include "platform/serial.h"

#include <chrono>
#include <dirent.h>
#include <set>
#include <thread>

namespace {

enum { exclusive = 0, shared = DEVICE_SHARE_READ | DEVICE_SHARE_WRITE };
const unsigned monitor_flags = DEVICE_FLAG_OVERLAPPED | DEVICE_FLAG_NO_BUFFERING;
const unsigned MAXDWORD = 0xFFFFFFFFu;

// Reads that end with what has come, else at the first byte (within a minute).
const serial_timeouts first_byte = {MAXDWORD, MAXDWORD, 60000, 0, 0};

// A COM port opened as the monitor opens it, with the given read timeouts.
device_file* open_com(const char* name, const serial_timeouts& t = first_byte)
{
    device_file* f = device_open(name, exclusive, monitor_flags);
    if (f && !serial_set_timeouts(f, &t)) {
        device_close(f);
        return nullptr;
    }
    return f;
}

long long ms_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

// The ids of the process's threads.
std::set<std::string> thread_ids()
{
    std::set<std::string> ids;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ids.insert(e->d_name);
        closedir(d);
    }
    return ids;
}

struct Channel : DeviceWorld {
    platform_event* read_event = nullptr;
    platform_event* write_event = nullptr;
    device_overlapped* rov = nullptr;
    device_overlapped* wov = nullptr;
    void SetUp() override
    {
        DeviceWorld::SetUp();
        read_event = event_create(1, 0);
        write_event = event_create(1, 0);
        rov = device_overlapped_create(read_event);
        wov = device_overlapped_create(write_event);
    }
    void TearDown() override
    {
        device_overlapped_free(rov);
        device_overlapped_free(wov);
        event_close(read_event);
        event_close(write_event);
    }
    // Starts an overlapped read: 'P' pending, 'D' done at once (*n), 'F' failed.
    char read_now(device_file* f, void* buf, unsigned len, unsigned* n)
    {
        device_overlapped_zero(rov);
        event_reset(read_event);
        if (device_read(f, buf, len, n, rov)) return 'D';
        return os_last_error() == (unsigned)OS_ERROR_IO_PENDING ? 'P' : 'F';
    }
    bool start_read(device_file* f, void* buf, unsigned len)
    {
        unsigned n;
        return read_now(f, buf, len, &n) == 'P';
    }
    // Reads until something came: the bytes, or "" when the read failed.
    std::string read_some(device_file* f, void* buf, unsigned len)
    {
        unsigned n = 0;
        char r = read_now(f, buf, len, &n);
        if (r == 'P') {
            if (event_wait(read_event, 5000) != 0 || !device_overlapped_result(f, rov, &n)) return "";
        } else if (r == 'F') {
            return "";
        }
        return std::string((char*)buf, n);
    }
};

TEST_F(Channel, ComPortReadsStayPendingUntilTheBoardSendsAndWritesReachTheBoard)
{
    plug({"3", "pid=0x0483", "com=4", "mode=echo"});
    device_file* f = open_com("\\\\.\\COM4");
    ASSERT_NE(f, nullptr);
    wait({"open", "3"});
    // A COM port is exclusive.
    EXPECT_EQ(device_open("COM4", shared, 0), nullptr);
    EXPECT_EQ(os_last_error(), (unsigned)OS_ERROR_ACCESS_DENIED);

    char buf[64] = {0};
    ASSERT_TRUE(start_read(f, buf, sizeof buf));
    unsigned n = 99;
    EXPECT_EQ(device_overlapped_result(f, rov, &n), 0);
    EXPECT_EQ(os_last_error(), (unsigned)OS_ERROR_IO_INCOMPLETE);
    ASSERT_EQ(world.ask({"send", "3", "hello"}), "ok");
    ASSERT_EQ(event_wait(read_event, 5000), 0);
    ASSERT_EQ(device_overlapped_result(f, rov, &n), 1);
    EXPECT_EQ(std::string(buf, n), "hello");

    // A write completes; the echo comes back to a read that finds it waiting.
    device_overlapped_zero(wov);
    ASSERT_EQ(device_write(f, "ping", 4, &n, wov), 1);
    EXPECT_EQ(n, 4u);
    wait({"received", "3", "70696e67"});
    EXPECT_EQ(world.received("3"), "ping");
    std::string echoed;
    for (int i = 0; i < 10 && echoed.size() < 4; i++) echoed += read_some(f, buf, sizeof buf);
    EXPECT_EQ(echoed, "ping");

    // Pulled out with a read in flight: the read ends in failure, and closing still works.
    ASSERT_TRUE(start_read(f, buf, sizeof buf));
    ASSERT_EQ(world.ask({"unplug", "3"}), "ok");
    ASSERT_EQ(event_wait(read_event, 5000), 0);
    EXPECT_EQ(device_overlapped_result(f, rov, &n), 0);
    EXPECT_EQ(os_last_error(), (unsigned)OS_ERROR_GEN_FAILURE);
    EXPECT_EQ(device_read(f, buf, sizeof buf, &n, rov), 0);
    EXPECT_NE(os_last_error(), (unsigned)OS_ERROR_IO_PENDING);
    device_close(f);

    auto t = world.transcript();
    auto opens = transcript_select(t, {{"what", "open"}, {"at", "3"}});
    ASSERT_EQ(opens.size(), 2u);
    EXPECT_EQ(opens[0].get("result"), "ok");
    EXPECT_EQ(opens[0].get("name"), "COM4");
    EXPECT_EQ(opens[0].get("flags"), "0x60000000");
    EXPECT_EQ(opens[1].get("error"), "5");
}

// A read's end under each kind of COM timeouts: at once, at the first byte, when full, or after
// the total or interval timeout, and then as a success with what came.
TEST_F(Channel, ComReadsEndAsTheirTimeoutsSay)
{
    plug({"3", "pid=0x0483", "com=5"});
    struct {
        const char* what;
        serial_timeouts t;
        std::string present;   // sent before the read starts
        unsigned len;
        char first;            // 'D' done at once, 'P' pending
        bool waits_for_bytes;  // still pending 150 ms later, with nothing or a part sent
        std::string sent_while_pending[2];
        std::string expect;
        long long min_ms;      // the read takes at least this long
    } cases[] = {
        {"at once, nothing there", {MAXDWORD, 0, 0, 0, 0}, "", 8, 'D', false, {}, "", 0},
        {"at once, with what is there", {MAXDWORD, 0, 0, 0, 0}, "abc", 8, 'D', false, {}, "abc", 0},
        {"the monitor's, nothing there", {MAXDWORD, 0, 16, 0, 0}, "", 8, 'P', false, {}, "", 15},
        {"the monitor's, with what is there", {MAXDWORD, 0, 16, 0, 0}, "abc", 8, 'D', false, {}, "abc", 0},
        {"first byte", {MAXDWORD, MAXDWORD, 60000, 0, 0}, "", 8, 'P', true, {"x", ""}, "x", 0},
        {"first byte, none in time", {MAXDWORD, MAXDWORD, 100, 0, 0}, "", 8, 'P', false, {}, "", 99},
        {"no timeouts: until full", {0, 0, 0, 0, 0}, "", 4, 'P', true, {"ab", "cd"}, "abcd", 0},
        {"total: 10 x 4 + 50 ms", {0, 10, 50, 0, 0}, "", 4, 'P', false, {"ab", ""}, "ab", 89},
        {"interval: 30 ms after a byte", {30, 0, 0, 0, 0}, "", 100, 'P', true, {"ab", ""}, "ab", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        device_file* f = open_com("COM5", c.t);
        ASSERT_NE(f, nullptr);
        if (!c.present.empty()) {
            ASSERT_EQ(world.ask({"send", "3", c.present}), "ok");
            pause_ms(300);  // through the terminal
        }
        char buf[100] = {0};
        unsigned n = 99;
        auto t0 = std::chrono::steady_clock::now();
        char first = read_now(f, buf, c.len, &n);
        ASSERT_EQ(first, c.first);
        if (first == 'P') {
            if (c.waits_for_bytes) {
                pause_ms(150);
                EXPECT_EQ(device_overlapped_result(f, rov, &n), 0);
                EXPECT_EQ(os_last_error(), (unsigned)OS_ERROR_IO_INCOMPLETE);
            }
            for (const std::string& part : c.sent_while_pending) {
                if (part.empty()) continue;
                ASSERT_EQ(world.ask({"send", "3", part}), "ok");
                if (&part == &c.sent_while_pending[0] && !c.sent_while_pending[1].empty()) {
                    pause_ms(150);
                    EXPECT_EQ(device_overlapped_result(f, rov, &n), 0) << "ended before it was full";
                }
            }
            ASSERT_EQ(event_wait(read_event, 5000), 0);
            ASSERT_EQ(device_overlapped_result(f, rov, &n), 1) << "a timeout ends a read as a success";
        }
        EXPECT_EQ(std::string(buf, n), c.expect);
        EXPECT_GE(ms_since(t0), c.min_ms);
        device_close(f);
        wait({"closed", "3"});
    }
}

// With the monitor's timeouts the reads end every 16 ms with nothing while bytes trickle in at
// all moments: each byte comes once, in order, in some read.
TEST_F(Channel, BytesArrivingAroundReadTimeoutsAreNeitherLostNorReordered)
{
    plug({"3", "pid=0x0483", "com=5"});
    device_file* f = open_com("COM5", {MAXDWORD, 0, 16, 0, 0});
    ASSERT_NE(f, nullptr);
    std::vector<std::string> pieces;
    std::string sent;
    for (int i = 0; i < 60; ++i) {
        std::string piece(1 + i % 3, (char)('a' + i % 26));
        piece[0] = (char)('A' + i % 26);
        pieces.push_back(piece);
        sent += piece;
    }
    std::thread board([&] {
        for (size_t i = 0; i < pieces.size(); ++i) {
            world.ask({"send", "3", pieces[i]});
            pause_ms(3 + (int)(i * 7) % 23);  // before, at and after a read's 16 ms
        }
    });
    std::string got;
    int empty_reads = 0;
    char buf[64];
    auto t0 = std::chrono::steady_clock::now();
    while (got.size() < sent.size() && ms_since(t0) < 30000) {
        unsigned n = 0;
        char r = read_now(f, buf, sizeof buf, &n);
        if (r == 'F') break;
        if (r == 'P' && (event_wait(read_event, 5000) != 0 || !device_overlapped_result(f, rov, &n))) break;
        got.append(buf, n);
        empty_reads += n == 0;
    }
    board.join();
    pause_ms(100);
    unsigned n = 0;
    EXPECT_EQ(read_now(f, buf, sizeof buf, &n), 'P') << "nothing more than was sent";
    EXPECT_EQ(got, sent);
    EXPECT_GT(empty_reads, 0) << "the reads timed out in between";
    device_close(f);
}

// A COM write ends when all is taken, or at its total timeout with what was taken, as a
// success: 32 MiB through the terminal take far longer than 20 ms.
TEST_F(Channel, ComWritesEndAtTheirTotalTimeout)
{
    plug({"3", "pid=0x0483", "com=5"});
    std::string big(32u << 20, 'w');
    struct {
        const char* what;
        serial_timeouts t;
        std::string data;
        bool cut;  // ends before all is taken
    } cases[] = {
        {"20 ms in all", {MAXDWORD, 0, 16, 0, 20}, big, true},
        {"1 ms a byte", {MAXDWORD, 0, 16, 1, 0}, "small", false},
        {"no timeout", {MAXDWORD, 0, 16, 0, 0}, "small", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        device_file* f = open_com("COM5", c.t);
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(device_overlapped_zero(wov), 1);
        event_reset(write_event);
        unsigned n = 0;
        auto t0 = std::chrono::steady_clock::now();
        int done = device_write(f, c.data.data(), (unsigned)c.data.size(), &n, wov);
        if (!done) {
            ASSERT_EQ(os_last_error(), (unsigned)OS_ERROR_IO_PENDING);
            ASSERT_EQ(event_wait(write_event, 20000), 0);
            ASSERT_EQ(device_overlapped_result(f, wov, &n), 1) << "a timeout ends a write as a success";
        }
        if (c.cut) {
            EXPECT_GT(n, 0u);
            EXPECT_LT(n, c.data.size());
            EXPECT_GE(ms_since(t0), 19);
        } else {
            EXPECT_EQ(n, c.data.size());
        }
        device_close(f);
        wait({"closed", "3"});
    }
}

// Closing returns only once no transfer of the handle is in flight: each has ended, cancelled,
// with its event set, and its record, event and buffer serve the next open at once.
TEST_F(Channel, ClosingEndsTheTransfersInFlightBeforeItReturns)
{
    plug({"3", "pid=0x0483", "com=4"});
    plug({"2", "pid=0x0486"});
    iface_member hid = find_interface(DEVICE_IFACE_HID, "&mi_01");
    ASSERT_FALSE(hid.path.empty());
    struct {
        std::string name, socket;
    } ports[] = {{"COM4", "3"}, {hid.path, "2"}};
    for (const auto& p : ports) {
        SCOPED_TRACE(p.name);
        auto open_port = [&] { return p.socket == "3" ? open_com("COM4") : device_open(p.name.c_str(), exclusive, monitor_flags); };
        char buf[65];
        for (int round = 0; round < 3; ++round) {
            device_file* f = open_port();
            ASSERT_NE(f, nullptr);
            ASSERT_TRUE(start_read(f, buf, sizeof buf));
            device_close(f);
            unsigned n = 99;
            EXPECT_EQ(event_wait(read_event, 0), 0) << "the cancelled read's event is set";
            EXPECT_EQ(device_overlapped_result(nullptr, rov, &n), 0);
            EXPECT_EQ(os_last_error(), (unsigned)OS_ERROR_OPERATION_ABORTED);
            EXPECT_EQ(n, 0u);
            wait({"closed", p.socket});
        }
        // The same record, event and buffer on a new open get the new read's bytes alone.
        device_file* f = open_port();
        ASSERT_NE(f, nullptr);
        std::memset(buf, '.', sizeof buf);
        ASSERT_TRUE(start_read(f, buf, sizeof buf));
        ASSERT_EQ(world.ask({"send", p.socket, "fresh"}), "ok");
        ASSERT_EQ(event_wait(read_event, 5000), 0);
        unsigned n = 0;
        ASSERT_EQ(device_overlapped_result(f, rov, &n), 1);
        std::string got(buf, n);
        EXPECT_EQ(got.substr(0, 1 + (p.socket == "2")), p.socket == "2" ? std::string("\0f", 2) : "f");
        EXPECT_NE(got.find("fresh"), std::string::npos);
        device_close(f);
        wait({"closed", p.socket});
    }
    EXPECT_EQ(transcript_select(world.transcript(), {{"what", "close"}, {"name", "COM4"}}).size(), 4u);
}

// A record whose transfer is pending is not cleared, and it goes on to its result.
TEST_F(Channel, ClearingAPendingRecordIsRefused)
{
    plug({"3", "pid=0x0483", "com=4"});
    device_file* f = open_com("COM4");
    ASSERT_NE(f, nullptr);
    char buf[16];
    ASSERT_TRUE(start_read(f, buf, sizeof buf));
    EXPECT_EQ(device_overlapped_zero(rov), 0);
    EXPECT_EQ(os_last_error(), (unsigned)OS_ERROR_IO_PENDING);
    unsigned n = 0;
    EXPECT_EQ(device_read(f, buf, sizeof buf, &n, rov), 0) << "a record in flight starts nothing else";
    EXPECT_NE(os_last_error(), (unsigned)OS_ERROR_IO_PENDING);
    ASSERT_EQ(world.ask({"send", "3", "late"}), "ok");
    ASSERT_EQ(event_wait(read_event, 5000), 0);
    ASSERT_EQ(device_overlapped_result(f, rov, &n), 1);
    EXPECT_EQ(std::string(buf, n), "late");
    EXPECT_EQ(device_overlapped_zero(rov), 1);
    device_close(f);
}

// Transfers that wait are carried on by the handle's one I/O thread, not a thread each.
TEST_F(Channel, PendingTransfersShareTheHandlesOneThread)
{
    plug({"3", "pid=0x0483", "com=4", "mode=echo"});
    device_file* f = open_com("COM4");
    ASSERT_NE(f, nullptr);
    char buf[16];
    std::set<std::string> with_io_thread;  // once the first transfer has waited
    for (int i = 0; i < 40; ++i) {
        ASSERT_TRUE(start_read(f, buf, sizeof buf)) << i;
        if (i == 0) with_io_thread = thread_ids();
        for (const std::string& id : thread_ids()) EXPECT_EQ(with_io_thread.count(id), 1u) << "a new thread " << id << " at " << i;
        ASSERT_EQ(world.ask({"send", "3", "x"}), "ok");
        ASSERT_EQ(event_wait(read_event, 5000), 0);
    }
    device_close(f);
    EXPECT_EQ(thread_ids().size(), with_io_thread.size() - 1) << "the I/O thread ends with its handle";
}

TEST_F(Channel, EmulatedSerialMovesOneReportPerTransfer)
{
    plug({"2", "pid=0x0486", "mode=echo"});
    iface_member hid = find_interface(DEVICE_IFACE_HID, "&mi_01");
    ASSERT_FALSE(hid.path.empty());
    device_file* f = device_open(hid.path.c_str(), exclusive, monitor_flags);
    ASSERT_NE(f, nullptr);
    // The scan's shared open is refused while the monitor holds it.
    EXPECT_EQ(device_open(hid.path.c_str(), shared, DEVICE_FLAG_OVERLAPPED), nullptr);
    EXPECT_EQ(os_last_error(), (unsigned)OS_ERROR_SHARING_VIOLATION);

    unsigned char report[33] = {0};
    std::memcpy(report + 1, "abc", 3);
    unsigned n = 0;
    device_overlapped_zero(wov);
    ASSERT_EQ(device_write(f, report, sizeof report, &n, wov), 1);
    EXPECT_EQ(n, 33u);

    unsigned char in[65];
    std::string got = read_some(f, in, sizeof in);
    ASSERT_EQ(got.size(), 65u);
    EXPECT_EQ(got[0], 0);
    EXPECT_EQ(got.substr(1, 3), "abc");
    EXPECT_EQ(got.substr(4), std::string(61, '\0')) << "a report's tail is zero-filled";
    device_close(f);
    auto outputs = transcript_select(world.transcript(), {{"what", "output"}, {"at", "2"}});
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0].get("bytes"), "00616263" + std::string(29 * 2, '0'));
}

TEST_F(Channel, HidRequestsAndTheirFaults)
{
    plug({"1", "pid=0x0478", "ver=0x0279"});
    plug({"2", "pid=0x04D2", "ver=0x0275"});
    wait({"present", "2"});
    iface_member boot = find_interface(DEVICE_IFACE_HID, "pid_0478");
    iface_member seremu = find_interface(DEVICE_IFACE_HID, "pid_04d2&mi_00");
    device_file* f = device_open(boot.path.c_str(), shared, DEVICE_FLAG_OVERLAPPED);
    ASSERT_NE(f, nullptr);
    unsigned vid, pid, ver, page, usage;
    ASSERT_EQ(hid_get_attributes(f, &vid, &pid, &ver), 1);
    EXPECT_EQ(vid, 0x16C0u);
    EXPECT_EQ(pid, 0x0478u);
    EXPECT_EQ(ver, 0x0279u);
    ASSERT_EQ(hid_get_caps(f, &page, &usage), 1);
    EXPECT_EQ(page, 0xFF9Cu);
    EXPECT_EQ(usage, 36u) << "the bootloader's usage is its board code";
    device_close(f);

    f = device_open(seremu.path.c_str(), shared, DEVICE_FLAG_OVERLAPPED);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(hid_get_caps(f, &page, &usage), 1);
    EXPECT_EQ(page, 0xFFC9u);
    EXPECT_EQ(usage, 4u);
    ASSERT_EQ(world.ask({"fault", "2:mi_00", "attributes"}), "ok");
    EXPECT_EQ(hid_get_attributes(f, &vid, &pid, &ver), 0);
    EXPECT_EQ(hid_get_caps(f, &page, &usage), 1);
    ASSERT_EQ(world.ask({"fault", "2:mi_00", "caps"}), "ok");
    EXPECT_EQ(hid_get_caps(f, &page, &usage), 0);
    device_close(f);

    // An open refused with a given error, twice, then allowed.
    ASSERT_EQ(world.ask({"fault", "2:mi_00", "open", "5", "2"}), "ok");
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(device_open(seremu.path.c_str(), shared, DEVICE_FLAG_OVERLAPPED), nullptr);
        EXPECT_EQ(os_last_error(), 5u);
    }
    char text[512];
    ASSERT_GT(os_error_text(os_last_error(), OS_LANG_DEFAULT, text, sizeof text), 0u);
    EXPECT_STREQ(text, "Access is denied.\r\n");
    f = device_open(seremu.path.c_str(), shared, DEVICE_FLAG_OVERLAPPED);
    EXPECT_NE(f, nullptr);
    device_close(f);
    // Paths are compared without regard to case, as the system does.
    f = device_open(lowercase(seremu.path).c_str(), shared, 0);
    EXPECT_NE(f, nullptr);
    device_close(f);
    EXPECT_EQ(device_open("[no_device]", exclusive, 0), nullptr);
    EXPECT_EQ(os_last_error(), (unsigned)OS_ERROR_FILE_NOT_FOUND);
}

TEST_F(Channel, TransferFaultsTakeEffectAtTheNextOpen)
{
    plug({"3", "pid=0x0483", "com=5", "mode=echo"});
    struct {
        std::vector<std::string> fault;
        bool reading;
        char first;            // 'D' done at once, 'F' failed at once, 'P' pending
        unsigned error;        // last error after a failure, or the pending result's error
    } cases[] = {
        {{"read_zero", "1"}, true, 'D', 0},
        {{"read_error", "31", "1"}, true, 'F', 31},
        {{"read_ov_error", "995", "1"}, true, 'P', 995},
        {{"write_error", "5", "1"}, false, 'F', 5},
        {{"write_ov_error", "31", "1"}, false, 'P', 31},
        {{"write_zero", "1"}, false, 'D', 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault[0]);
        std::vector<std::string> words{"fault", "3:com"};
        words.insert(words.end(), c.fault.begin(), c.fault.end());
        ASSERT_EQ(world.ask(words), "ok");
        device_file* f = device_open("COM5", exclusive, monitor_flags);
        ASSERT_NE(f, nullptr);
        char buf[8];
        unsigned n = 99;
        device_overlapped* ov = c.reading ? rov : wov;
        device_overlapped_zero(ov);
        int done = c.reading ? device_read(f, buf, sizeof buf, &n, ov) : device_write(f, "ab", 2, &n, ov);
        char first = done ? 'D' : os_last_error() == (unsigned)OS_ERROR_IO_PENDING ? 'P' : 'F';
        EXPECT_EQ(first, c.first);
        if (first == 'D') {
            EXPECT_EQ(n, 0u) << "a transfer that completes with nothing";
        }
        if (first == 'F') {
            EXPECT_EQ(os_last_error(), c.error);
        }
        if (first == 'P') {
            ASSERT_EQ(event_wait(c.reading ? read_event : write_event, 5000), 0);
            EXPECT_EQ(device_overlapped_result(f, ov, &n), 0);
            EXPECT_EQ(os_last_error(), c.error);
        }
        // The count is used up: the next transfer of this handle goes through.
        device_overlapped_zero(wov);
        EXPECT_EQ(device_write(f, "ok", 2, &n, wov), 1);
        device_close(f);
        ASSERT_EQ(world.ask({"fault", "clear"}), "ok");
    }
    EXPECT_EQ(world.received("3"), "okokokokokok") << "failed and empty writes deliver nothing";
}

TEST_F(Channel, PrintedTextGreetsEveryOpen)
{
    plug({"3", "pid=0x0483", "com=5"});
    ASSERT_EQ(world.ask({"mode", "3", "print", "hi\n"}), "ok");
    char buf[16];
    for (int round = 0; round < 2; round++) {
        device_file* f = open_com("COM5");
        ASSERT_NE(f, nullptr);
        std::string got;
        for (int i = 0; i < 5 && got.size() < 3; i++) got += read_some(f, buf, sizeof buf);
        EXPECT_EQ(got, "hi\n") << "round " << round;
        device_close(f);
        wait({"closed", "3"});
    }
}

TEST_F(Channel, StreamedBytesArriveCompleteAndInOrder)
{
    plug({"3", "pid=0x0483", "com=9", });
    ASSERT_EQ(world.ask({"mode", "3", "stream", "200000"}), "ok");
    device_file* f = open_com("COM9");
    ASSERT_NE(f, nullptr);
    std::vector<char> buf(16384);
    std::string all;
    while (all.size() < 200000) {
        std::string got = read_some(f, buf.data(), (unsigned)buf.size());
        ASSERT_FALSE(got.empty()) << "after " << all.size() << " bytes";
        all += got;
    }
    EXPECT_EQ(all.size(), 200000u);
    bool ordered = true;
    for (size_t i = 0; i < all.size(); i++) ordered = ordered && all[i] == (char)('A' + i % 26);
    EXPECT_TRUE(ordered);
    device_close(f);
}

}  // namespace
