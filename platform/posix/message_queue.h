// Inside the POSIX platform: each thread's message queue (posted and sent messages, and
// the descriptor of the device-change notifications that become sent messages in the drain),
// and what the combined wait needs to know of it.
#pragma once

#include "device_change_source.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

struct platform_window;

struct posted_message {
    platform_window* window;
    unsigned message;
    uintptr_t wparam;
    intptr_t lparam;
};

struct sent_message {
    platform_window* window;
    unsigned message;
    uintptr_t wparam;
    intptr_t lparam;
    intptr_t result;
    bool done;
};

// A descriptor that is readable exactly while its list is not empty.
struct wake_flag {
    int fd = -1;
    bool up = false;
    void follow(bool nonempty);
};

// One thread's queue; made when the thread creates its first window and kept for the life of
// the process, as its windows are.
struct thread_queue {
    std::mutex lock;
    std::condition_variable sent_done;
    std::deque<posted_message> posted;
    std::deque<sent_message*> sent;
    wake_flag posted_wake, sent_wake;
    device_change_source source;
    int notify_fd = -1;  // read by the owning thread alone
};

// The calling thread's queue, or null before its first window.
thread_queue*& posix_thread_queue(void);

// Descriptors that become readable when a message of wake_mask arrives for the calling thread;
// returns how many were written to fds (at most 3).
int posix_message_fds(unsigned wake_mask, int* fds);
// 1 when a message of wake_mask waits for the calling thread.
int posix_message_waiting(unsigned wake_mask);
