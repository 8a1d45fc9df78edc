// The port I/O of the main loop: one overlapped read and one overlapped write kept in flight,
// straight into rx_ring and out of tx_ring, or one emulated-serial report at a time.
#include "serial_port.h"

#include "rings.h"

#include "platform/os_error.h"
#include "runtime/loader_link.h"
#include "runtime/run_log.h"

#include <cstdio>
#include <cstring>

static device_overlapped* read_overlapped;
static device_overlapped* write_overlapped;
static platform_event* read_event;
static platform_event* write_event;
static unsigned char hid_rx_report[HID_RX_REPORT_SIZE];
static unsigned char hid_tx_report[HID_TX_REPORT_SIZE];
static int tx_payload_len = 0;
// Reads stopped because rx_ring was full: the loop then waits for the writer to make room.
static int read_waits_for_room = 0;
// Failures in a row of each direction. One failure is tried again on a later pass; a second in
// a row stops that direction until port_io_resume (the next device change, or another port):
// a lost line fails every transfer at once, and retrying would spin and fill the log.
enum { FAILURES_BEFORE_BACKOFF = 2 };
static int reads_failed = 0;
static int writes_failed = 0;

static int backed_off(int failed) { return failed >= FAILURES_BEFORE_BACKOFF; }

void port_io_resume(void) { reads_failed = writes_failed = 0; }

// Logs the first failure of a run, and that the direction stops at the second.
static void transfer_failed(int* failed, const char* why, const char* direction)
{
    if (++*failed == 1) log_echo("%s", why);
    else if (backed_off(*failed)) log_echo("%s keep failing, stopped until the next device change\n", direction);
    loader_upload_log();
}

static void reads_fail(const char* why) { transfer_failed(&reads_failed, why, "reads"); }
static void writes_fail(const char* why) { transfer_failed(&writes_failed, why, "writes"); }

void port_io_init(void)
{
    read_event = event_create(1, 0);
    write_event = event_create(1, 0);
    read_overlapped = read_event ? device_overlapped_create(read_event) : nullptr;
    write_overlapped = write_event ? device_overlapped_create(write_event) : nullptr;
    if (!read_overlapped || !write_overlapped) log_fatal("unable to create the port's events\n");
    read_pending = write_pending = 0;
    tx_payload_len = 0;
}

// Refused while the record's last transfer is still in flight: that one is then awaited as
// the pending transfer instead of a new one being started over it.
static int overlapped_reset(device_overlapped* ov, platform_event* e)
{
    if (!device_overlapped_zero(ov)) return 0;
    event_reset(e);
    return 1;
}

static void take_read(unsigned count)
{
    reads_failed = 0;
    if (port_is_emulated) {
        rx_ring_put(hid_rx_report, (int)count);
    } else {
        rx_ring_commit((int)count);
        std::fflush(stdout);
    }
}

static void issue_reads(void)
{
    read_waits_for_room = 0;
    while (!read_pending && !backed_off(reads_failed)) {
        unsigned char* span;
        int room = rx_ring_writable(&span);
        // A report is read only when all its data bytes fit: the board is held back instead
        // of its bytes being dropped behind a slow stdout.
        if (room < 1 || (port_is_emulated && rx_ring_free() < HID_RX_REPORT_SIZE - 1)) {
            read_waits_for_room = 1;
            return;
        }
        void* into = span;
        unsigned len = (unsigned)(room < PORT_CHUNK_MAX ? room : PORT_CHUNK_MAX);
        if (port_is_emulated) {
            into = hid_rx_report;
            len = HID_RX_REPORT_SIZE;
        }
        if (!overlapped_reset(read_overlapped, read_event)) {
            read_pending = 1;
            return;
        }
        unsigned count = 0;
        if (device_read(port_handle, into, len, &count, read_overlapped)) {
            if (count > 0) {
                take_read(count);
                continue;
            }
            // An idle read waits out its timeout: one that ends at once with nothing is failing.
            reads_fail("ReadFile count=0\n");
            return;
        }
        if (os_last_error() == OS_ERROR_IO_PENDING) {
            read_pending = 1;
            return;
        }
        reads_fail("quibex read error\n");
        return;
    }
}

static void issue_writes(void)
{
    while (!write_pending && !backed_off(writes_failed)) {
        unsigned char* span;
        int waiting = tx_ring_readable(&span);
        if (waiting < 1) return;
        if (!overlapped_reset(write_overlapped, write_event)) {
            write_pending = 1;
            return;
        }
        const void* from = span;
        int size = waiting < PORT_CHUNK_MAX ? waiting : PORT_CHUNK_MAX;
        if (port_is_emulated) {
            std::memset(hid_tx_report, 0, sizeof hid_tx_report);
            tx_payload_len = size < HID_TX_PAYLOAD_MAX ? size : HID_TX_PAYLOAD_MAX;
            std::memcpy(hid_tx_report + 1, span, (size_t)tx_payload_len);
            from = hid_tx_report;
            size = HID_TX_REPORT_SIZE;
        }
        log_echo("try write %d bytes\n", size);
        unsigned count = 0;
        if (device_write(port_handle, from, (unsigned)size, &count, write_overlapped)) {
            log_echo("write quibex immed, %ld bytes\n", (long)count);
            writes_failed = 0;
            if (port_is_emulated) count = (unsigned)tx_payload_len;
            // A write that took nothing would be offered the same bytes again at once.
            if (count == 0) return;
            tx_ring_consume((int)count);
            continue;
        }
        if (os_last_error() == OS_ERROR_IO_PENDING) {
            write_pending = 1;
            return;
        }
        writes_fail("quibex write error\n");
        return;
    }
}

int port_wait_list(platform_event** list)
{
    if (!port_handle) return 0;
    int count = 0;
    issue_reads();
    if (read_pending) list[count++] = read_event;
    else if (read_waits_for_room) list[count++] = rx_ring.space_event;
    issue_writes();
    if (write_pending) list[count++] = write_event;
    else if (!backed_off(writes_failed)) list[count++] = tx_ring.data_event;
    return count;
}

void port_io_completed(platform_event* const* list, int index)
{
    platform_event* e = list[index];
    unsigned count = 0;
    if (e == read_event) {
        if (device_overlapped_result(port_handle, read_overlapped, &count)) {
            reads_failed = 0;  // an idle read ends with nothing: the line works
            if (count > 0) take_read(count);
        } else {
            reads_fail("quibex read ov error\n");
        }
        read_pending = 0;
    } else if (e == write_event) {
        if (device_overlapped_result(port_handle, write_overlapped, &count)) {
            writes_failed = 0;
            if (port_is_emulated) count = (unsigned)tx_payload_len;
            if (count > 0) tx_ring_consume((int)count);
        } else {
            writes_fail("quibex write ov error\n");
        }
        write_pending = 0;
    } else if (e == tx_ring.data_event) {
        log_echo("woke up due to tx_event\n");
    } else if (e == rx_ring.space_event) {
        // The writer made room in rx_ring: the next pass reads the port again.
    } else {
        log_echo("internal error, unknown event, shouldn't happen!\n");
        loader_upload_log();
    }
}
