/*
 * Tells a wait what to sleep on and whether a message is already there, for the calling thread's
 * queue. posix_message_fds gives the descriptors, while posix_message_waiting looks at the lists
 * under the queue's lock. wake_flag::follow keeps a descriptor in step with its list.
 */
#include "message_queue.h"

#include "../event.h"

#include <poll.h>
#include <unistd.h>

void wake_flag::follow(bool nonempty)
{
    uint64_t v = 1;
    // Only a change of state reaches the descriptor, so repeated calls cost no system call.
    if (nonempty && !up) (void)!write(fd, &v, sizeof v);
    if (!nonempty && up) (void)!read(fd, &v, sizeof v);
    up = nonempty;
}

thread_queue*& posix_thread_queue(void)
{
    // Starts null in each thread; the returned reference lets a caller install the queue.
    static thread_local thread_queue* q;
    return q;
}

int posix_message_fds(unsigned wake_mask, int* fds)
{
    thread_queue* q = posix_thread_queue();
    if (!q) return 0;
    int n = 0;
    if (wake_mask & WAKE_POSTED_MESSAGES) fds[n++] = q->posted_wake.fd;
    if (wake_mask & WAKE_SENT_MESSAGES) {
        fds[n++] = q->sent_wake.fd;
        if (q->notify_fd >= 0) fds[n++] = q->notify_fd;
    }
    return n;
}

int posix_message_waiting(unsigned wake_mask)
{
    thread_queue* q = posix_thread_queue();
    if (!q) return 0;
    {
        std::lock_guard<std::mutex> hold(q->lock);
        if ((wake_mask & WAKE_POSTED_MESSAGES) && !q->posted.empty()) return 1;
        if ((wake_mask & WAKE_SENT_MESSAGES) && !q->sent.empty()) return 1;
    }
    if (!(wake_mask & WAKE_SENT_MESSAGES) || q->notify_fd < 0) return 0;
    // A notification waits, or the host hung up: either way the drain has work.
    pollfd p{q->notify_fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR));
}
