#include "../thread.h"

#include <pthread.h>

#include <atomic>
#include <new>

// Held by the running thread and by its handle; the last of the two to let go frees it.
struct platform_thread {
    pthread_t id;
    void (*body)(void*);
    void* arg;
    std::atomic<int> holders;
};

static void let_go(platform_thread* t)
{
    if (t->holders.fetch_sub(1) == 1) delete t;
}

static void* thread_entry(void* p)
{
    platform_thread* t = (platform_thread*)p;
    t->body(t->arg);
    let_go(t);
    return nullptr;
}

platform_thread* thread_start(void (*body)(void* arg), void* arg)
{
    platform_thread* t = new (std::nothrow) platform_thread{pthread_t(), body, arg, {2}};
    if (!t) return nullptr;
    if (pthread_create(&t->id, nullptr, thread_entry, t) != 0) {
        delete t;
        return nullptr;
    }
    return t;
}

int thread_join(platform_thread* t)
{
    int ok = pthread_join(t->id, nullptr) == 0;
    let_go(t);
    return ok;
}

void thread_detach(platform_thread* t)
{
    if (!t) return;
    pthread_detach(t->id);
    let_go(t);
}
