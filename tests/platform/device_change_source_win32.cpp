/*
 * Delivers device change messages to a window from a helper thread, so the thread that owns the
 * window is free to drain them. Sends are queued as functions and run one at a time, in order. The
 * lock guards the queue and the busy count, and one condition serves both the sender and the
 * finishing wait.
 */
#include "device_change_source.h"

#include <windows.h>
#include <dbt.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// One sender thread sends the queued notifications in order; each SendMessageA returns once
// the window's thread has taken it in its drain.
static std::mutex lock;
static std::condition_variable changed;
static std::deque<std::function<void()>> queue;
// Counts notifications queued or being sent; the stop marker is not counted.
static int busy;
static std::thread sender;

static void sender_loop()
{
    std::unique_lock<std::mutex> hold(lock);
    for (;;) {
        changed.wait(hold, [] { return !queue.empty(); });
        std::function<void()> send = queue.front();
        queue.pop_front();
        // An empty function is the stop marker.
        if (!send) return;
        // SendMessageA blocks until the window's thread has handled the message, so the lock is
        // released for others to queue or wait meanwhile.
        hold.unlock();
        send();
        hold.lock();
        --busy;
        changed.notify_all();
    }
}

static void enqueue(std::function<void()> f)
{
    std::lock_guard<std::mutex> hold(lock);
    // The thread starts with the first item, and again after a finish has joined it.
    if (!sender.joinable()) sender = std::thread(sender_loop);
    if (f) ++busy;
    queue.push_back(f);
    changed.notify_all();
}

void device_change_source_install(void) {}

static GUID guid_of(const char* text)
{
    GUID g{};
    unsigned long d1 = 0;
    unsigned d2 = 0, d3 = 0, d4[8] = {0};
    std::sscanf(text, "{%8lx-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}", &d1, &d2, &d3, &d4[0], &d4[1], &d4[2],
                &d4[3], &d4[4], &d4[5], &d4[6], &d4[7]);
    g.Data1 = d1;
    g.Data2 = (unsigned short)d2;
    g.Data3 = (unsigned short)d3;
    for (int i = 0; i < 8; ++i) g.Data4[i] = (unsigned char)d4[i];
    return g;
}

void device_change_send(platform_window* window, int event, int devtype, const char* guid, const char* name)
{
    HWND hwnd = (HWND)window;
    if (devtype == 0) {
        enqueue([=] { SendMessageA(hwnd, WM_DEVICECHANGE, (WPARAM)event, 0); });
        return;
    }
    std::string n = name ? name : "";
    GUID g = guid && *guid ? guid_of(guid) : GUID{};
    enqueue([=] {
        // The structure already holds one character of the name, which leaves room for the
        // terminator.
        std::vector<char> record(sizeof(DEV_BROADCAST_DEVICEINTERFACE_A) + n.size());
        DEV_BROADCAST_DEVICEINTERFACE_A* d = (DEV_BROADCAST_DEVICEINTERFACE_A*)record.data();
        d->dbcc_size = (DWORD)record.size();
        d->dbcc_devicetype = (DWORD)devtype;
        d->dbcc_classguid = g;
        std::memcpy(d->dbcc_name, n.c_str(), n.size() + 1);
        SendMessageA(hwnd, WM_DEVICECHANGE, (WPARAM)event, (LPARAM)d);
    });
}

// This wait handles no messages, so the window's thread must drain what was sent before it calls
// here.
void device_change_finish(void)
{
    {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [] { return busy == 0; });
    }
    if (!sender.joinable()) return;
    enqueue(nullptr);
    sender.join();
}
