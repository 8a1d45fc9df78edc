// com_probe: the Windows build's COM-port code run on a port that the test mapped to a
// pseudo-terminal, one scenario per run, driven from a Linux-side test that holds the master.
// It prints one "key value..." line per observation on stdout and, at each "wait <tag>" line,
// blocks until the test sends a line on stdin (the test acts on the master in between).
//
//   com_probe config  COMn      default and current configuration, the 134-baud switch, timeouts
//   com_probe read    COMn len  an idle timed read, then len bytes the master writes
//   com_probe write   COMn len  len bytes of a pattern in one overlapped write
//   com_probe loss    COMn      a read in flight when the master goes away, and what follows
//   com_probe close   COMn      closing with a read in flight, and the records reused after it
//   com_probe reboot  COMn      quibex_reboot's request to a COM board
//   com_probe monitor COMn dir  the serial monitor's port set-up and loop on a board record
//                               naming the port (status on stderr; dir/remove and dir/add
//                               files make the board go and come back, dir/quit ends it)
//   com_probe fatal             a fatal exit while a console thread is blocked writing stdout
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/device_file.h"
#include "platform/event.h"
#include "platform/os_error.h"
#include "platform/serial.h"
#include "platform/thread.h"
#include "reboot/reboot.h"
#include "runtime/run_log.h"
#include "runtime/tool.h"
#include "serialcore/rings.h"
#include "serialcore/serial_port.h"
#include "serialmon/console_relay.h"
#include "usb/board_ids.h"
#include "usb/usb_registry.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

enum { COM_PID = 0x0483 };

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    std::vprintf(format, ap);
    va_end(ap);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Tells the test what it may do now, and waits for its go-ahead.
void wait_for_test(const char* tag)
{
    say("wait %s", tag);
    char line[64];
    if (!std::fgets(line, sizeof line, stdin)) std::exit(3);
}

std::string device_name(const char* com) { return std::string("\\\\.\\") + com; }

device_file* open_port(const char* com)
{
    device_file* f = device_open(device_name(com).c_str(), 0, DEVICE_FLAG_OVERLAPPED);
    if (f) say("open 1");
    else say("open 0 error=%u", os_last_error());
    return f;
}

// rt_interval, rt_multiplier, rt_constant; writes without a time limit.
void set_read_timeouts(device_file* f, unsigned interval, unsigned multiplier, unsigned constant)
{
    serial_timeouts t{interval, multiplier, constant, 0, 0};
    say("set_timeouts %d", serial_set_timeouts(f, &t));
}

void say_config(const char* what, int ok, unsigned size, const serial_config& c)
{
    const serial_dcb& d = c.dcb;
    say("%s %d size=%u baud=%u bits=%u parity=%u stop=%u binary=%u dtr=%u rts=%u", what, ok, size, d.baud_rate,
        d.byte_size, d.parity, d.stop_bits, d.f_binary, d.f_dtr_control, d.f_rts_control);
}

struct transfer {
    platform_event* event = nullptr;
    device_overlapped* ov = nullptr;
    transfer()
    {
        event = event_create(1, 0);
        ov = device_overlapped_create(event);
    }
    ~transfer()
    {
        device_overlapped_free(ov);
        event_close(event);
    }
    void reset()
    {
        device_overlapped_zero(ov);
        event_reset(event);
    }
};

// One read: started, then waited for up to wait_ms. "<tag>_start ok count error" and, when it
// went pending, "<tag>_wait r" and "<tag>_result ok count error". The count read.
unsigned read_once(device_file* f, transfer& t, unsigned char* buffer, unsigned len, const char* tag, int wait_ms)
{
    t.reset();
    unsigned count = 0;
    int ok = device_read(f, buffer, len, &count, t.ov);
    unsigned error = ok ? 0 : os_last_error();
    say("%s_start %d %u %u", tag, ok, count, error);
    if (ok || error != OS_ERROR_IO_PENDING) return count;
    say("%s_wait %d", tag, event_wait(t.event, wait_ms));
    ok = device_overlapped_result(f, t.ov, &count);
    say("%s_result %d %u %u", tag, ok, count, ok ? 0 : os_last_error());
    return ok ? count : 0;
}

std::string hex(const unsigned char* p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

unsigned char pattern(size_t i) { return (unsigned char)(i * 7 + i / 251); }

int probe_config(const char* com)
{
    serial_config found;
    std::memset(&found, 0, sizeof found);
    unsigned size = SERIAL_CONFIG_SIZE;
    int ok = serial_get_default_config(com, &found, &size);
    say_config("default", ok, size, found);
    say("set_default %d", serial_set_default_config(com, &found, SERIAL_CONFIG_SIZE));
    device_file* f = open_port(com);
    if (!f) return 1;
    serial_config current;
    size = SERIAL_CONFIG_SIZE;
    ok = serial_get_config(f, &current, &size);
    say_config("current", ok, size, current);
    serial_config request = current;
    request.dcb.baud_rate = 134;
    say("set_134 %d", serial_set_config(f, &request, size));
    wait_for_test("switched");
    say("restore %d", serial_set_config(f, &current, size));
    wait_for_test("restored");
    set_read_timeouts(f, 0xFFFFFFFFu, 0, 16);
    serial_timeouts t;
    ok = serial_get_timeouts(f, &t);
    say("timeouts %d %u %u %u %u %u", ok, t.read_interval, t.read_total_multiplier, t.read_total_constant,
        t.write_total_multiplier, t.write_total_constant);
    device_close(f);
    return 0;
}

int probe_read(const char* com, unsigned want)
{
    device_file* f = open_port(com);
    if (!f) return 1;
    set_read_timeouts(f, 0xFFFFFFFFu, 0, 16);
    transfer t;
    std::vector<unsigned char> got(want + 64);
    read_once(f, t, got.data(), 64, "idle", 5000);
    wait_for_test("data");
    unsigned total = 0;
    for (int pass = 0; pass < 2000 && total < want; ++pass)
        total += read_once(f, t, got.data() + total, want - total, "data", 5000);
    say("received %u %s", total, hex(got.data(), total).c_str());
    device_close(f);
    return 0;
}

int probe_write(const char* com, unsigned len)
{
    device_file* f = open_port(com);
    if (!f) return 1;
    set_read_timeouts(f, 0xFFFFFFFFu, 0, 16);
    std::vector<unsigned char> data(len);
    for (size_t i = 0; i < len; ++i) data[i] = pattern(i);
    transfer t;
    t.reset();
    unsigned count = 0;
    int ok = device_write(f, data.data(), len, &count, t.ov);
    unsigned error = ok ? 0 : os_last_error();
    say("write_start %d %u %u", ok, count, error);
    if (!ok && error == OS_ERROR_IO_PENDING) {
        say("write_wait %d", event_wait(t.event, 120000));
        ok = device_overlapped_result(f, t.ov, &count);
        say("write_result %d %u %u", ok, count, ok ? 0 : os_last_error());
    }
    device_close(f);
    return 0;
}

int probe_loss(const char* com)
{
    device_file* f = open_port(com);
    if (!f) return 1;
    set_read_timeouts(f, 0, 0, 0);  // a read waits for its bytes
    transfer t;
    unsigned char buffer[64];
    t.reset();
    unsigned count = 0;
    int ok = device_read(f, buffer, sizeof buffer, &count, t.ov);
    say("read_start %d %u", ok, ok ? 0 : os_last_error());
    wait_for_test("gone");
    say("read_wait %d", event_wait(t.event, 10000));
    ok = device_overlapped_result(f, t.ov, &count);
    say("read_result %d %u %u", ok, count, ok ? 0 : os_last_error());
    read_once(f, t, buffer, sizeof buffer, "again", 5000);
    t.reset();
    ok = device_write(f, "x", 1, &count, t.ov);
    say("write_again %d %u", ok, ok ? 0 : os_last_error());
    device_close(f);
    return 0;
}

int probe_close(const char* com)
{
    device_file* f = open_port(com);
    if (!f) return 1;
    set_read_timeouts(f, 0, 0, 0);
    // A read waiting for bytes and a write larger than the pseudo-terminal takes, as the
    // monitor has them in flight when its board goes.
    transfer rt, wt;
    unsigned char buffer[64];
    std::memset(buffer, 0xAA, sizeof buffer);
    static std::vector<unsigned char> big(1 << 20, 0x55);
    rt.reset();
    wt.reset();
    unsigned count = 0;
    int ok = device_read(f, buffer, sizeof buffer, &count, rt.ov);
    say("read_start %d %u", ok, ok ? 0 : os_last_error());
    ok = device_write(f, big.data(), (unsigned)big.size(), &count, wt.ov);
    say("big_write_start %d %u", ok, ok ? 0 : os_last_error());
    ok = device_overlapped_zero(rt.ov);
    say("zero_in_flight %d %u", ok, ok ? 0 : os_last_error());
    device_close(f);
    // Nothing of the cancelled transfers may come after the close: the records clear at once
    // and their events, reset now, stay reset.
    say("zero_after_close %d %d", device_overlapped_zero(rt.ov), device_overlapped_zero(wt.ov));
    event_reset(rt.event);
    event_reset(wt.event);
    wait_for_test("closed");
    say("late_events %d %d", event_wait(rt.event, 1000), event_wait(wt.event, 10));
    size_t touched = 0;
    for (unsigned char b : buffer) touched += b != 0xAA;
    say("buffer_touched %u", (unsigned)touched);
    // The same record, event and buffer serve the next open.
    f = open_port(com);
    if (!f) return 1;
    set_read_timeouts(f, 0xFFFFFFFFu, 0, 16);
    wait_for_test("reopened");
    unsigned total = 0;
    for (int pass = 0; pass < 200 && total < 5; ++pass)
        total += read_once(f, rt, buffer + total, (unsigned)sizeof buffer - total, "reuse", 5000);
    say("reuse_received %u %s", total, hex(buffer, total).c_str());
    device_close(f);
    return 0;
}

usb_device com_board(const char* com)
{
    usb_device rec;
    std::memset(&rec, 0, sizeof rec);
    std::snprintf(rec.loc, sizeof rec.loc, "usb:0/140000/0/7");
    std::snprintf(rec.port, sizeof rec.port, "%s", com);
    rec.vid = QUIBEX_VID;
    rec.pid = COM_PID;
    rec.ver = 0x0279;
    return rec;
}

int probe_reboot(const char* com)
{
    tool_begin("reboot");
    usb_device rec = com_board(com);
    do_reset(&rec);
    say("reboot_done");
    return 0;
}

bool take_file(const std::string& path)
{
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    std::fclose(f);
    std::remove(path.c_str());
    return true;
}

[[noreturn]] void probe_monitor(const char* com, const std::string& dir)
{
    tool_begin("serialmon");
    log_verbose = 1;
    static usb_device rec = com_board(com);
    target_location = rec.loc;
    port_handle = nullptr;
    port_io_init();
    if (!rings_init()) log_fatal("unable to create the ring events\n");
    console_binary_mode();
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    log_fatal_exits_at_once();
    thread_detach(thread_start(stdin_reader_thread, nullptr));
    thread_detach(thread_start(stdout_writer_thread, nullptr));
    usb_add(&rec);
    for (;;) {
        if (take_file(dir + "/quit")) exit_process_now(0);
        if (take_file(dir + "/remove")) usb_remove(&rec);
        if (take_file(dir + "/add")) {
            std::snprintf(rec.port, sizeof rec.port, "%s", com);
            usb_add(&rec);
        }
        platform_event* list[2];
        int count = port_wait_list(list);
        int raw = 0;
        int r = wait_any_or_message(list, count, 100, WAKE_SENT_MESSAGES, &raw);
        if (r >= 0 && r < count) port_io_completed(list, r);
    }
}

void block_in_stdout(void*)
{
    static unsigned char big[1 << 22];
    std::memset(big, 'x', sizeof big);
    std::fwrite(big, 1, sizeof big, stdout);
}

[[noreturn]] void probe_fatal()
{
    log_fatal_exits_at_once();
    thread_detach(thread_start(block_in_stdout, nullptr));
    platform_sleep_ms(500);
    log_fatal("fatal with a writer blocked\n");
}

}  // namespace

// A program of its own: the monitor's hooks are the serial relays' own.
int main(int argc, char** argv)
{
    std::string what = argc > 1 ? argv[1] : "";
    const char* com = argc > 2 ? argv[2] : "COM5";
    unsigned n = argc > 3 ? (unsigned)std::strtoul(argv[3], nullptr, 10) : 0;
    if (what == "config") return probe_config(com);
    if (what == "read") return probe_read(com, n);
    if (what == "write") return probe_write(com, n);
    if (what == "loss") return probe_loss(com);
    if (what == "close") return probe_close(com);
    if (what == "reboot") return probe_reboot(com);
    if (what == "monitor" && argc > 3) probe_monitor(com, argv[3]);
    if (what == "fatal") probe_fatal();
    std::fprintf(stderr, "usage: com_probe config|read|write|loss|close|reboot|monitor|fatal COMn [n|dir]\n");
    return 2;
}
