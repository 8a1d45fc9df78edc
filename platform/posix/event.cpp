#include "../event.h"

#include "message_queue.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <new>

// An event is a flag with an eventfd for the threads that sleep on it. The descriptor is made
// readable only while the flag is up and someone is asleep in a wait on it, so that setting and
// resetting an event nobody waits for (a transfer that completes at once, a ring commit while
// its reader is busy) costs no system call. Each event has its own lock for its flag; a wait
// holds the locks of all its events (taken in address order) while it looks and takes, so a
// wait on several events takes one of them atomically and an auto-reset event goes to one
// waiter only, while threads that use different events never meet.
struct platform_event {
    std::mutex lock;
    int fd;
    int manual_reset;
    int is_set;
    int sleepers;  // waits asleep in poll on fd
    int fd_up;     // fd is readable
};

static void raise_fd(platform_event* e)
{
    if (e->fd_up) return;
    e->fd_up = 1;
    uint64_t one = 1;
    (void)!write(e->fd, &one, sizeof one);
}

static void raise_flag(platform_event* e)
{
    e->is_set = 1;
    if (e->sleepers > 0) raise_fd(e);
}

static void lower_flag(platform_event* e)
{
    e->is_set = 0;
    if (!e->fd_up) return;
    e->fd_up = 0;
    uint64_t count;
    (void)!read(e->fd, &count, sizeof count);
}

platform_event* event_create(int manual_reset, int initially_set)
{
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return nullptr;
    platform_event* e = new (std::nothrow) platform_event;
    if (e) {
        e->fd = fd;
        e->manual_reset = manual_reset ? 1 : 0;
        e->is_set = e->sleepers = e->fd_up = 0;
    }
    if (!e) {
        close(fd);
        return nullptr;
    }
    if (initially_set) raise_flag(e);
    return e;
}

int event_set(platform_event* e)
{
    if (!e) return 0;
    std::lock_guard<std::mutex> hold(e->lock);
    raise_flag(e);
    return 1;
}

int event_reset(platform_event* e)
{
    if (!e) return 0;
    std::lock_guard<std::mutex> hold(e->lock);
    lower_flag(e);
    return 1;
}

void event_close(platform_event* e)
{
    if (!e) return;
    close(e->fd);
    delete e;
}

static int64_t now_ms(void)
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// The locks of a wait's events, each once, in address order.
struct wait_locks {
    platform_event* order[WAIT_MAX_EVENTS];
    int n = 0;
    wait_locks(platform_event* const* events, int count)
    {
        for (int i = 0; i < count; ++i) order[n++] = events[i];
        std::sort(order, order + n);
        n = (int)(std::unique(order, order + n) - order);
        for (int i = 0; i < n; ++i) order[i]->lock.lock();
    }
    ~wait_locks()
    {
        for (int i = n - 1; i >= 0; --i) order[i]->lock.unlock();
    }
};

// Takes the lowest set event of the list: its index, or -1 when none is set. With sleep, a wait
// that found none is counted as asleep on each event until wake_up.
static int take_set_event(platform_event* const* events, int count, bool sleep)
{
    wait_locks hold(events, count);
    for (int i = 0; i < count; ++i) {
        if (!events[i]->is_set) continue;
        if (!events[i]->manual_reset) lower_flag(events[i]);
        return i;
    }
    if (sleep)
        for (int i = 0; i < count; ++i) events[i]->sleepers++;
    return -1;
}

static void wake_up(platform_event* const* events, int count)
{
    wait_locks hold(events, count);
    for (int i = 0; i < count; ++i) events[i]->sleepers--;
}

static int failed(int* raw)
{
    if (raw) *raw = -1;
    return WAIT_RESULT_FAILED;
}

static int wait_events(platform_event* const* events, int count, int timeout_ms, int with_messages,
                       unsigned wake_mask, int* raw)
{
    if (count < (with_messages ? 0 : 1) || count > WAIT_MAX_EVENTS) return failed(raw);
    for (int i = 0; i < count; ++i)
        if (!events[i]) return failed(raw);
    int64_t deadline = timeout_ms < 0 ? -1 : now_ms() + timeout_ms;
    for (;;) {
        int i = take_set_event(events, count, false);
        if (i >= 0) {
            if (raw) *raw = i;
            return i;
        }
        if (with_messages && posix_message_waiting(wake_mask)) {
            if (raw) *raw = count;
            return WAIT_RESULT_MESSAGE;
        }
        int remaining = -1;
        if (deadline >= 0) {
            int64_t left = deadline - now_ms();
            if (left <= 0) {
                if (raw) *raw = 258;
                return WAIT_RESULT_TIMEOUT;
            }
            remaining = (int)left;
        }
        pollfd fds[WAIT_MAX_EVENTS + 3];
        int n = 0;
        for (int k = 0; k < count; ++k) fds[n++] = pollfd{events[k]->fd, POLLIN, 0};
        if (with_messages) {
            int extra[3];
            int m = posix_message_fds(wake_mask, extra);
            for (int k = 0; k < m; ++k) fds[n++] = pollfd{extra[k], POLLIN, 0};
        }
        // Counted asleep, then one more look: an event set in between is taken here, and one
        // set later raises its descriptor for the poll.
        i = take_set_event(events, count, true);
        if (i >= 0) {
            if (raw) *raw = i;
            return i;
        }
        // A readable descriptor only says "look again": another waiter may take the event first.
        poll(fds, (nfds_t)n, remaining);
        wake_up(events, count);
    }
}

int event_wait(platform_event* e, int timeout_ms)
{
    return wait_events(&e, 1, timeout_ms, 0, 0, nullptr);
}

int wait_any(platform_event* const* events, int count, int timeout_ms, int* raw)
{
    return wait_events(events, count, timeout_ms, 0, 0, raw);
}

int wait_any_or_message(platform_event* const* events, int count, int timeout_ms,
                        unsigned wake_mask, int* raw)
{
    return wait_events(events, count, timeout_ms, 1, wake_mask, raw);
}
