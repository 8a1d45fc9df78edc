// When a read or write of a device ends. For a COM port these are the serial
// driver's rules for COMMTIMEOUTS:
// - ReadIntervalTimeout MAXDWORD with both read totals 0: a read ends at once with what has
//   come, even nothing;
// - ReadIntervalTimeout and ReadTotalTimeoutMultiplier MAXDWORD, a constant below MAXDWORD: a
//   read ends at once with what has come, else at its first byte, else after the constant;
// - ReadIntervalTimeout MAXDWORD with other totals below MAXDWORD: a read ends at once with what
//   has come, else when it is full or after the total timeout;
// - otherwise a total timeout (multiplier x bytes asked + constant) when either is not 0, and
//   an interval timeout (the longest gap after a byte) when it is not 0; a read with neither
//   waits until it is full;
// - a write ends when all is taken, or after its total timeout when it has one.
// A transfer that a timeout ends succeeds, with the bytes moved so far.
#include "device_transfer.h"

#include <cerrno>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static const unsigned MAXDWORD_VALUE = 0xFFFFFFFFu;

int64_t transfer_now_ms(void)
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

static int64_t total_ms(unsigned multiplier, unsigned constant, unsigned len)
{
    return (int64_t)multiplier * len + constant;
}

device_transfer transfer_begin(bool reading, device_channel channel, void* buffer, unsigned len,
                               const serial_timeouts& t)
{
    device_transfer x;
    x.reading = reading;
    bool hid = channel != DEVICE_CHANNEL_BYTES;
    x.hid = hid;
    x.socket = channel == DEVICE_CHANNEL_PACKETS;
    x.buffer = (unsigned char*)buffer;
    x.len = len;
    if (hid) return x;
    int64_t now = transfer_now_ms();
    if (!reading) {
        if (t.write_total_multiplier || t.write_total_constant)
            x.total_at = now + total_ms(t.write_total_multiplier, t.write_total_constant, len);
        return x;
    }
    unsigned interval = t.read_interval, mult = t.read_total_multiplier, constant = t.read_total_constant;
    if (interval == MAXDWORD_VALUE) {
        if (mult == 0 && constant == 0) {
            x.ends_at_once = true;
        } else if (mult == MAXDWORD_VALUE && constant != MAXDWORD_VALUE) {
            x.ends_with_present = x.ends_at_first_byte = true;
            x.total_at = now + constant;
        } else if (constant != MAXDWORD_VALUE) {
            x.ends_with_present = true;
            x.total_at = now + total_ms(mult, constant, len);
        }
        return x;
    }
    if (mult || constant) x.total_at = now + total_ms(mult, constant, len);
    x.interval_ms = interval;
    return x;
}

ssize_t transfer_read_report(int fd, bool socket, bool zero_report_number, unsigned char* buffer, size_t len)
{
    if (zero_report_number) {
        if (len == 0) return 0;
        ssize_t n = transfer_read_report(fd, socket, false, buffer + 1, len - 1);
        if (n <= 0) return n;
        buffer[0] = 0;
        return n + 1;
    }
    return socket ? recv(fd, buffer, len, MSG_DONTWAIT) : read(fd, buffer, len);
}

int transfer_pump(int fd, device_transfer& x)
{
    if (x.hid) {
        ssize_t n = x.reading ? transfer_read_report(fd, x.socket, x.zero_report_number, x.buffer, x.len)
                    : x.socket ? send(fd, x.buffer, x.len, MSG_DONTWAIT | MSG_NOSIGNAL)
                               : write(fd, x.buffer, x.len);
        if (n > 0 || (n == 0 && !x.reading)) {
            x.done = (unsigned)n;
            return 1;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
        return -1; // a report channel read at its end, or failing: the board has gone
    }
    while (x.done < x.len) {
        ssize_t n = x.reading ? read(fd, x.buffer + x.done, x.len - x.done) : write(fd, x.buffer + x.done, x.len - x.done);
        if (n > 0) {
            x.done += (unsigned)n;
            if (x.reading && x.interval_ms) x.interval_at = transfer_now_ms() + x.interval_ms;
            if (x.ends_at_first_byte) return 1;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return 0;
        return -1; // the terminal hung up: the board has gone
    }
    return 1;
}

int transfer_ends_at_start(const device_transfer& x)
{
    return x.ends_at_once || (x.ends_with_present && x.done > 0) || transfer_timed_out(x, transfer_now_ms());
}

int transfer_timed_out(const device_transfer& x, int64_t now)
{
    return (x.total_at >= 0 && now >= x.total_at) || (x.interval_at >= 0 && now >= x.interval_at);
}

int64_t transfer_next_timeout(const device_transfer& x)
{
    if (x.total_at < 0) return x.interval_at;
    if (x.interval_at < 0) return x.total_at;
    return x.total_at < x.interval_at ? x.total_at : x.interval_at;
}
