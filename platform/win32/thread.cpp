/*
 * Starts, joins and detaches threads, the platform_thread being the thread's HANDLE itself. Each
 * started thread is either joined or detached, as both close the handle.
 */
#include "../thread.h"

#include <windows.h>

#include <new>

namespace {
struct start_record {
    void (*body)(void*);
    void* arg;
};
}  // namespace

static DWORD WINAPI thread_entry(LPVOID p)
{
    // Copied and freed before the body runs, so even a body that never returns leaks nothing.
    start_record r = *(start_record*)p;
    delete (start_record*)p;
    r.body(r.arg);
    return 0;
}

platform_thread* thread_start(void (*body)(void* arg), void* arg)
{
    start_record* r = new (std::nothrow) start_record{body, arg};
    if (!r) return nullptr;
    HANDLE h = CreateThread(NULL, 0, thread_entry, r, 0, NULL);
    if (!h) {
        // No thread took the record over, so it is still owned here.
        delete r;
        return nullptr;
    }
    return (platform_thread*)h;
}

int thread_join(platform_thread* t)
{
    int ok = WaitForSingleObject((HANDLE)t, INFINITE) == WAIT_OBJECT_0;
    CloseHandle((HANDLE)t);
    return ok;
}

void thread_detach(platform_thread* t)
{
    if (t) CloseHandle((HANDLE)t);
}
