/*
 * Runs a callback on a POSIX thread through a heap record that carries the function and its
 * argument to thread_entry. thread_join frees the record whatever pthread_join returns, so a
 * record must not be used again after it.
 */
#include "../thread.h"

#include <pthread.h>

#include <new>

struct platform_thread {
    pthread_t id;
    void (*body)(void*);
    void* arg;
};

static void* thread_entry(void* p)
{
    platform_thread* t = (platform_thread*)p;
    t->body(t->arg);
    return nullptr;
}

platform_thread* thread_start(void (*body)(void* arg), void* arg)
{
    platform_thread* t = new (std::nothrow) platform_thread{pthread_t(), body, arg};
    if (!t) return nullptr;
    if (pthread_create(&t->id, nullptr, thread_entry, t) != 0) {
        // No thread took the record over, so it is freed here.
        delete t;
        return nullptr;
    }
    return t;
}

int thread_join(platform_thread* t)
{
    int ok = pthread_join(t->id, nullptr) == 0;
    delete t;
    return ok;
}

// The record stays with the running thread, which may still read body and arg.
void thread_detach(platform_thread* t)
{
    if (t) pthread_detach(t->id);
}
