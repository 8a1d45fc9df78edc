// The overlapped-I/O engine over a device file descriptor (see device_io.h).
#include "device_io.h"

#include "../os_error.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

static const unsigned ERR_INVALID_HANDLE = 6, ERR_GEN_FAILURE = 31, ERR_INVALID_PARAMETER = 87, ERR_ABORTED = 995,
                      ERR_INCOMPLETE = 996, ERR_PENDING = 997;

struct device_overlapped {
    platform_event* event = nullptr;
    std::mutex lock; // the result below, and file
    bool pending = false;
    bool ok = false;
    unsigned count = 0;
    unsigned error = 0;
    device_io* file = nullptr; // while the transfer is in flight
    device_transfer transfer;    // while in flight; under the file's lock
};

static bool is_reports(const device_io* f) { return f->channel != DEVICE_CHANNEL_BYTES; }

// A transfer on the channel, as its kind moves it.
static device_transfer begin(device_io* f, bool reading, void* buffer, unsigned len)
{
    device_transfer x = transfer_begin(reading, f->channel, buffer, len, f->timeouts);
    x.zero_report_number = f->zero_report_number;
    return x;
}


static void complete(device_overlapped* ov, bool ok, unsigned count, unsigned error)
{
    {
        std::lock_guard<std::mutex> guard(ov->lock);
        ov->pending = false;
        ov->ok = ok;
        ov->count = count;
        ov->error = error;
        ov->file = nullptr;
    }
    if (ov->event) event_set(ov->event);
}

static void arm_timer(device_io* f, int way, int64_t at_ms)
{
    if (f->timer[way] < 0) return;
    itimerspec spec{};
    if (at_ms >= 0) {
        spec.it_value.tv_sec = at_ms / 1000;
        spec.it_value.tv_nsec = (long)(at_ms % 1000) * 1000000L;
        if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;
    }
    timerfd_settime(f->timer[way], TFD_TIMER_ABSTIME, &spec, nullptr);
}

// Ends the transfer in flight one way (under lock).
static void finish(device_io* f, int way, bool ok, unsigned error)
{
    device_overlapped* ov = f->in_flight[way];
    f->in_flight[way] = nullptr;
    if (transfer_next_timeout(ov->transfer) >= 0) arm_timer(f, way, -1);
    complete(ov, ok, ov->transfer.done, error);
}

enum {
    AHEAD_COM_MAX = 65536,  // bytes a COM port holds for its reads
    AHEAD_HID_MAX = 512,    // input reports a HID interface holds (the most the system allows)
    AHEAD_HID_BYTES = AHEAD_HID_MAX * (2 + 65),
};

static size_t ahead_size(const device_io* f) { return f->ahead.size() - f->ahead_at; }
static size_t ahead_limit(const device_io* f) { return is_reports(f) ? (size_t)AHEAD_HID_BYTES : (size_t)AHEAD_COM_MAX; }

static void ahead_took(device_io* f, size_t n)
{
    f->ahead_at += n;
    if (f->ahead_at >= f->ahead.size()) {
        f->ahead.clear();
        f->ahead_at = 0;
    } else if (f->ahead_at > ahead_limit(f)) {
        f->ahead.erase(0, f->ahead_at);
        f->ahead_at = 0;
    }
}

// Once a full input buffer is half empty, the I/O thread reads the channel again (it stopped
// with the channel not drained, so no edge of the channel would wake it).
static void wake_to_read_ahead(device_io* f)
{
    if (!f->ahead_full || ahead_size(f) > ahead_limit(f) / 2) return;
    f->ahead_full = false;
    uint64_t one = 1;
    (void)!write(f->wake, &one, sizeof one);
}

// Gives a read what the input buffer holds (under lock): bytes up to its length, or one
// report. 1 when that ended the read.
static int take_ahead(device_io* f, device_transfer& x)
{
    if (ahead_size(f) == 0) return 0;
    const unsigned char* p = (const unsigned char*)f->ahead.data() + f->ahead_at;
    int ended;
    if (is_reports(f)) {
        size_t len = p[0] | (size_t)p[1] << 8;
        x.done = (unsigned)std::min<size_t>(len, x.len);
        std::memcpy(x.buffer, p + 2, x.done);
        ahead_took(f, 2 + len);
        ended = 1;
    } else {
        size_t n = std::min<size_t>(ahead_size(f), x.len - x.done);
        std::memcpy(x.buffer + x.done, p, n);
        x.done += (unsigned)n;
        ahead_took(f, n);
        if (n && x.interval_ms) x.interval_at = transfer_now_ms() + x.interval_ms;
        ended = x.done == x.len || (x.ends_at_first_byte && x.done > 0);
    }
    wake_to_read_ahead(f);
    return ended;
}

// A read's first moves (under lock), as transfer_pump: the input buffer, then the channel
// itself unless the I/O thread reads it (it alone does, once it runs, so bytes keep their order).
static int pump_read(device_io* f, device_transfer& x)
{
    if (take_ahead(f, x)) return 1;
    if (f->channel_gone) return -1;
    return f->thread.joinable() ? 0 : transfer_pump(f->fd, x);
}

// Reads the channel until it is drained or `room` bytes are had, without the handle's lock:
// bytes of a COM port, or reports each behind its 2-byte length. *drained when it ended on
// "nothing now", *gone when the channel ended.
static std::string read_channel(device_io* f, size_t room, bool* drained, bool* gone)
{
    std::string got;
    *drained = *gone = false;
    unsigned char buf[16384];
    while (got.size() < room) {
        ssize_t n;
        if (f->channel == DEVICE_CHANNEL_REPORTS) {
            // One report a read, each of at most 256 bytes.
            enum { SLOT = 256 };
            n = transfer_read_report(f->fd, false, f->zero_report_number, buf, SLOT);
            if (n > 0) {
                got += (char)(n & 0xFF);
                got += (char)(n >> 8);
                got.append((const char*)buf, (size_t)n);
                continue;
            }
        } else if (f->channel == DEVICE_CHANNEL_PACKETS) {
            // Many reports a call, each of at most 256 bytes (longer ones are cut, as a
            // report longer than the interface's is).
            enum { BATCH = 64, SLOT = 256 };
            mmsghdr msgs[BATCH];
            iovec iov[BATCH];
            unsigned want = (unsigned)std::min<size_t>(BATCH, (room - got.size()) / (2 + 65) + 1);
            for (unsigned i = 0; i < want; ++i) {
                iov[i] = {buf + i * SLOT, SLOT};
                msgs[i] = mmsghdr{};
                msgs[i].msg_hdr.msg_iov = &iov[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
            }
            int count = recvmmsg(f->fd, msgs, want, MSG_DONTWAIT, nullptr);
            for (int i = 0; i < count; ++i) {
                unsigned len = msgs[i].msg_len;
                if (len == 0) {
                    *gone = true;
                    return got;
                }
                got += (char)(len & 0xFF);
                got += (char)(len >> 8);
                got.append((const char*)buf + i * SLOT, len);
            }
            if (count > 0) continue;
            n = count;
        } else {
            n = read(f->fd, buf, std::min(sizeof buf, room - got.size()));
        }
        if (n > 0) {
            got.append((const char*)buf, (size_t)n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) *drained = true;
        else *gone = true;
        break;
    }
    return got;
}

// Carries the read in flight on (under lock): the input buffer, the channel's end, then its
// timeouts.
static void carry_read(device_io* f)
{
    device_overlapped* ov = f->in_flight[0];
    if (!ov) return;
    int64_t timeout_was = transfer_next_timeout(ov->transfer);
    if (take_ahead(f, ov->transfer)) return finish(f, 0, true, 0);
    if (f->channel_gone) return finish(f, 0, false, ERR_GEN_FAILURE);
    if (transfer_timed_out(ov->transfer, transfer_now_ms())) return finish(f, 0, true, 0);
    int64_t timeout = transfer_next_timeout(ov->transfer);
    if (timeout != timeout_was) arm_timer(f, 0, timeout);
}

// Carries the write in flight on (under lock): what the channel takes, then its timeout.
static void carry_write(device_io* f)
{
    device_overlapped* ov = f->in_flight[1];
    if (!ov) return;
    int r = transfer_pump(f->fd, ov->transfer);
    if (r < 0) return finish(f, 1, false, ERR_GEN_FAILURE);
    if (r > 0 || transfer_timed_out(ov->transfer, transfer_now_ms())) return finish(f, 1, true, 0);
}

enum { SOURCE_CHANNEL, SOURCE_WAKE, SOURCE_READ_TIMER, SOURCE_WRITE_TIMER };

// The handle's I/O thread: it alone reads the channel, into the input buffer, and hands that
// to the read in flight; it carries the write in flight on; it ends a transfer at its timeout.
static void io_thread_body(device_io* f)
{
    bool readable = true; // the channel may hold bytes from before the thread ran
    for (;;) {
        bool ways[2] = {false, false};
        if (!readable) {
            epoll_event events[4];
            int n = epoll_wait(f->poll_fd, events, 4, -1);
            if (n < 0 && errno != EINTR) return;
            for (int i = 0; i < n; ++i) {
                uint32_t source = events[i].data.u32;
                if (source == SOURCE_CHANNEL) {
                    if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) readable = true;
                    if (events[i].events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) ways[1] = true;
                } else if (source == SOURCE_WAKE) {
                    uint64_t count;
                    (void)!read(f->wake, &count, sizeof count);
                    readable = true;
                } else {
                    uint64_t expiries;
                    (void)!read(f->timer[source - SOURCE_READ_TIMER], &expiries, sizeof expiries);
                    ways[source - SOURCE_READ_TIMER] = true;
                }
            }
        }
        size_t room = 0;
        if (readable) {
            std::lock_guard<std::mutex> guard(f->lock);
            if (f->closing) return;
            room = f->channel_gone || ahead_size(f) >= ahead_limit(f) ? 0 : ahead_limit(f) - ahead_size(f);
        }
        bool drained = false, gone = false;
        std::string got = room ? read_channel(f, room, &drained, &gone) : std::string();
        std::lock_guard<std::mutex> guard(f->lock);
        if (f->closing) return;
        if (readable) {
            f->ahead.append(got);
            f->channel_gone = f->channel_gone || gone;
            // Stopped with the channel not drained: no edge comes until a read makes room.
            f->ahead_full = room > 0 && !drained && !gone;
            if (room == 0 && !f->channel_gone) f->ahead_full = true;
            ways[0] = true;
            readable = false;
        }
        if (ways[0]) carry_read(f);
        if (ways[1]) carry_write(f);
    }
}

static bool watch(int poll_fd, int fd, uint32_t events, uint32_t source)
{
    epoll_event e{};
    e.events = events;
    e.data.u32 = source;
    return epoll_ctl(poll_fd, EPOLL_CTL_ADD, fd, &e) == 0;
}

static void close_fd(int& fd)
{
    if (fd >= 0) close(fd);
    fd = -1;
}

// The handle's I/O thread and what it sleeps on, made with the first transfer that waits
// (under lock).
static bool start_io_thread(device_io* f)
{
    if (f->thread.joinable()) return true;
    f->poll_fd = epoll_create1(EPOLL_CLOEXEC);
    f->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    for (int& t : f->timer) t = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    // Edge-triggered: a transfer waits only after the channel said "nothing now", so the next
    // change of the channel is an edge, and edges while nothing waits cost nothing.
    if (f->poll_fd < 0 || f->wake < 0 || f->timer[0] < 0 || f->timer[1] < 0 ||
        !watch(f->poll_fd, f->fd, EPOLLIN | EPOLLOUT | EPOLLET, SOURCE_CHANNEL) ||
        !watch(f->poll_fd, f->wake, EPOLLIN, SOURCE_WAKE) ||
        !watch(f->poll_fd, f->timer[0], EPOLLIN, SOURCE_READ_TIMER) ||
        !watch(f->poll_fd, f->timer[1], EPOLLIN, SOURCE_WRITE_TIMER)) {
        // None of it is kept: the next transfer that waits tries again from nothing.
        close_fd(f->poll_fd);
        close_fd(f->wake);
        close_fd(f->timer[0]);
        close_fd(f->timer[1]);
        return false;
    }
    f->thread = std::thread(io_thread_body, f);
    return true;
}

void device_io_start(device_io& io, int fd, device_channel channel)
{
    io.fd = fd;
    io.channel = channel;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

void device_io_stop(device_io& io)
{
    device_io* f = &io;
    {
        // Every transfer in flight ends here, cancelled, with its event set: once this returns
        // nothing writes the caller's records, buffers or events any more.
        std::lock_guard<std::mutex> guard(f->lock);
        f->closing = true;
        for (int way = 0; way < 2; ++way)
            if (f->in_flight[way]) finish(f, way, false, ERR_ABORTED);
    }
    if (f->thread.joinable()) {
        uint64_t one = 1;
        (void)!write(f->wake, &one, sizeof one);
        f->thread.join();
    }
    close_fd(f->poll_fd);
    close_fd(f->wake);
    close_fd(f->timer[0]);
    close_fd(f->timer[1]);
    close_fd(f->fd);
}

serial_timeouts device_io_get_timeouts(device_io& io)
{
    std::lock_guard<std::mutex> guard(io.lock);
    return io.timeouts;
}

void device_io_set_timeouts(device_io& io, const serial_timeouts& t)
{
    // A transfer keeps the timeouts it started with, as on the system.
    std::lock_guard<std::mutex> guard(io.lock);
    io.timeouts = t;
}

int device_overlapped_busy(device_overlapped* ov)
{
    std::lock_guard<std::mutex> guard(ov->lock);
    return ov->pending ? 1 : 0;
}

void device_overlapped_end(device_overlapped* ov, bool ok, unsigned count, unsigned error)
{
    complete(ov, ok, count, error);
}

device_overlapped* device_overlapped_create(platform_event* e)
{
    device_overlapped* ov = new (std::nothrow) device_overlapped;
    if (ov) ov->event = e;
    return ov;
}

int device_overlapped_zero(device_overlapped* ov)
{
    std::lock_guard<std::mutex> guard(ov->lock);
    if (ov->pending) {
        os_set_last_error(ERR_PENDING);
        return 0;
    }
    ov->ok = false;
    ov->count = 0;
    ov->error = 0;
    return 1;
}

void device_overlapped_free(device_overlapped* ov)
{
    if (!ov) return;
    device_io* f;
    {
        std::lock_guard<std::mutex> guard(ov->lock);
        f = ov->file;
    }
    if (f) {
        std::lock_guard<std::mutex> guard(f->lock);
        for (int way = 0; way < 2; ++way)
            if (f->in_flight[way] == ov) finish(f, way, false, ERR_ABORTED);
    }
    delete ov;
}

// A transfer on a handle opened without overlapped I/O: it blocks until it ends.
static int blocking_transfer(device_io* f, bool reading, void* buffer, unsigned len, unsigned* count)
{
    std::unique_lock<std::mutex> guard(f->lock);
    device_transfer x = begin(f, reading, buffer, len);
    int r = reading ? pump_read(f, x) : transfer_pump(f->fd, x);
    guard.unlock();
    bool ended = r > 0 || (r == 0 && transfer_ends_at_start(x));
    while (r == 0 && !ended) {
        int64_t at = transfer_next_timeout(x), now = transfer_now_ms();
        pollfd p{f->fd, (short)(reading ? POLLIN : POLLOUT), 0};
        poll(&p, 1, at < 0 ? -1 : (int)(at > now ? at - now : 0));
        r = transfer_pump(f->fd, x);
        ended = r > 0 || (r == 0 && transfer_timed_out(x, transfer_now_ms()));
    }
    if (r < 0) {
        os_set_last_error(ERR_GEN_FAILURE);
        return 0;
    }
    if (count) *count = x.done;
    return 1;
}

int device_io_transfer(device_io& io, bool reading, void* buffer, unsigned len, unsigned* count,
                       device_overlapped* ov)
{
    device_io* f = &io;
    if (ov && device_overlapped_busy(ov)) {
        os_set_last_error(ERR_INVALID_PARAMETER); // the record belongs to a transfer in flight
        return 0;
    }
    if (!ov) return blocking_transfer(f, reading, buffer, len, count);

    int way = reading ? 0 : 1;
    std::lock_guard<std::mutex> guard(f->lock);
    if (f->closing || f->in_flight[way]) {
        // The channel carries one transfer each way at a time.
        os_set_last_error(f->closing ? ERR_INVALID_HANDLE : ERR_INVALID_PARAMETER);
        return 0;
    }
    device_transfer x = begin(f, reading, buffer, len);
    int r = reading ? pump_read(f, x) : transfer_pump(f->fd, x);
    if (r < 0) {
        os_set_last_error(ERR_GEN_FAILURE);
        return 0;
    }
    if (r > 0 || transfer_ends_at_start(x)) {
        if (count) *count = x.done;
        complete(ov, true, x.done, 0);
        return 1;
    }
    if (!start_io_thread(f)) {
        os_set_last_error(ERR_GEN_FAILURE);
        return 0;
    }
    {
        std::lock_guard<std::mutex> hold(ov->lock);
        ov->pending = true;
        ov->ok = false;
        ov->count = 0;
        ov->error = 0;
        ov->file = f;
    }
    ov->transfer = x;
    f->in_flight[way] = ov;
    int64_t timeout = transfer_next_timeout(x);
    if (timeout >= 0) arm_timer(f, way, timeout);
    os_set_last_error(ERR_PENDING);
    return 0;
}

int device_overlapped_result(device_file* f, device_overlapped* ov, unsigned* count)
{
    (void)f;
    std::lock_guard<std::mutex> guard(ov->lock);
    if (ov->pending) {
        os_set_last_error(ERR_INCOMPLETE);
        return 0;
    }
    if (count) *count = ov->count;
    if (!ov->ok) os_set_last_error(ov->error);
    return ov->ok ? 1 : 0;
}

