/*
 * Runs window procedures for threads that each own a queue. A thread gets its queue when it first
 * creates a window, and that window stays tied to it. Messages sent from other threads and device
 * changes read from the queue's descriptor are delivered inside window_peek_message on the owning
 * thread, which then takes one posted message for its caller. A class has to be registered before
 * a window of it can be created. The class and window tables are shared between threads under one
 * mutex, while each queue guards its message lists with its own lock.
 */
#include "../window.h"

#include "../event.h"
#include "message_queue.h"
#include "device_change_source.h"

#include <strings.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

namespace {

enum : unsigned {
    msg_create = 0x0001,
    msg_getminmaxinfo = 0x0024,
    msg_nccreate = 0x0081,
    msg_nccalcsize = 0x0083,
    msg_devicechange = 0x0219,
};
enum { devtyp_deviceinterface = 5 };

struct window_class_entry {
    char name[256];
    window_procedure procedure;
};

}  // namespace

struct platform_window {
    long number;
    window_procedure procedure;
    // Null once the window has refused creation; posting, sending and registering test it and
    // return 0.
    thread_queue* owner;
    int notify_registered;
    int notify_all_classes;
    char notify_guid[40];
};

// Fixed tables: windows and classes live until the process ends.
static std::mutex tables;
static window_class_entry classes[16];
static int class_count;
static platform_window* windows[64];
// Only grows, and entries are never moved, so an index into windows stays valid after tables is
// released.
static int window_count;
static long next_window_number = 0x10010;

static const device_change_source* chosen_source = nullptr; // null: the backend's own

// The pointer is kept, not a copy, and queues made later copy through it, so the object must stay
// alive while it is the chosen one. Other threads that already have a queue keep the source they
// copied.
void device_change_set_source(const device_change_source* source)
{
    {
        std::lock_guard<std::mutex> hold(tables);
        chosen_source = source;
    }
    // The calling thread's own queue, if it has one, changes over at once; only this thread
    // reads its descriptor.
    thread_queue* q = posix_thread_queue();
    if (!q) return;
    // Closed through the old source before q->source is overwritten, since the descriptor came
    // from that source's open.
    if (q->notify_fd >= 0) q->source.close(q->notify_fd);
    q->source = source ? *source : *device_change_default_source();
    q->notify_fd = q->source.open();
}

static thread_queue* queue_of_this_thread(void)
{
    if (posix_thread_queue()) return posix_thread_queue();
    thread_queue* q = new (std::nothrow) thread_queue;
    if (!q) return nullptr;
    q->posted_wake.fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    q->sent_wake.fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    {
        std::lock_guard<std::mutex> hold(tables);
        // Test and copy stay under one lock, so a change of source on another thread cannot come
        // between them.
        q->source = chosen_source ? *chosen_source : *device_change_default_source();
    }
    q->notify_fd = q->source.open();
    posix_thread_queue() = q;
    return q;
}

// The address of a static byte serves as a handle that is non-null and the same at every call. No
// platform_module object stands behind it, so it must not be dereferenced.
platform_module* module_self(void)
{
    static char self;
    return (platform_module*)&self;
}

int window_register_class(const window_class* c)
{
    // A name may have at most 255 characters, which leaves room for the terminator that strcpy
    // writes below.
    if (!c || !c->name || !c->procedure || std::strlen(c->name) >= sizeof classes[0].name) return 0;
    std::lock_guard<std::mutex> hold(tables);
    if (class_count == (int)(sizeof classes / sizeof classes[0])) return 0;
    for (int i = 0; i < class_count; ++i)
        if (strcasecmp(classes[i].name, c->name) == 0) return 0;  // ERROR_CLASS_ALREADY_EXISTS
    std::strcpy(classes[class_count].name, c->name);
    classes[class_count].procedure = c->procedure;
    ++class_count;
    return 1;
}

static window_procedure find_class(const char* name)
{
    std::lock_guard<std::mutex> hold(tables);
    for (int i = 0; name && i < class_count; ++i)
        if (strcasecmp(classes[i].name, name) == 0) return classes[i].procedure;
    return nullptr;
}

// Callers hold neither tables nor a queue lock here: a procedure may call back into functions that
// take them, and one thread cannot lock a std::mutex twice.
static intptr_t call_procedure(platform_window* w, unsigned message, uintptr_t wparam, intptr_t lparam,
                               const device_broadcast* b = nullptr)
{
    return w->procedure(w, message, wparam, lparam, b);
}

platform_window* window_create(unsigned, const char* class_name, const char*, unsigned, int, int, int, int,
                               platform_module*)
{
    window_procedure procedure = find_class(class_name);
    if (!procedure) return nullptr;
    thread_queue* q = queue_of_this_thread();
    if (!q) return nullptr;
    platform_window* w = new (std::nothrow) platform_window{0, procedure, q, 0, 0, {0}};
    if (!w) return nullptr;
    {
        std::lock_guard<std::mutex> hold(tables);
        if (window_count == (int)(sizeof windows / sizeof windows[0])) {
            delete w;
            return nullptr;
        }
        w->number = next_window_number;
        next_window_number += 2;
        windows[window_count++] = w;
    }
    // The creation messages of a hidden top-level window, in the system's order. A window that
    // refuses creation stays in the table, dead to messages, as its number must not come back.
    call_procedure(w, msg_getminmaxinfo, 0, 0);
    // A result of 0 from msg_nccreate refuses the window and skips the other two messages. The
    // comma operator drops the result of msg_nccalcsize, so after it only -1 from msg_create
    // refuses.
    if (!call_procedure(w, msg_nccreate, 0, 0) || (call_procedure(w, msg_nccalcsize, 0, 0),
                                                   call_procedure(w, msg_create, 0, 0) == -1)) {
        w->owner = nullptr;
        return nullptr;
    }
    return w;
}

long window_number(platform_window* window) { return window ? window->number : 0; }

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", either case.
static int guid_text_ok(const char* text)
{
    // Each # stands for one hex digit and the other characters must match exactly. The text must
    // be 38 characters long, which with its terminator fits the 40 bytes of notify_guid.
    static const char shape[] = "{########-####-####-####-############}";
    if (!text || std::strlen(text) != sizeof shape - 1) return 0;
    for (int i = 0; shape[i]; ++i) {
        bool hex = (text[i] >= '0' && text[i] <= '9') || (text[i] >= 'a' && text[i] <= 'f') ||
                   (text[i] >= 'A' && text[i] <= 'F');
        if (shape[i] == '#' ? !hex : text[i] != shape[i]) return 0;
    }
    return 1;
}

int window_register_device_notification(platform_window* window, const char* class_guid, unsigned flags)
{
    if (!window || !window->owner || !guid_text_ok(class_guid)) return 0;
    std::lock_guard<std::mutex> hold(tables);
    // A second registration replaces the first, as a window holds one class GUID.
    std::snprintf(window->notify_guid, sizeof window->notify_guid, "%s", class_guid);
    window->notify_all_classes = (flags & NOTIFY_ALL_INTERFACE_CLASSES) != 0;
    window->notify_registered = 1;
    return 1;
}

// Whether a device-change notification reaches window: node changes reach every top-level
// window, interface arrivals and removals only the windows registered for that class.
static int wants(platform_window* w, const device_change& n)
{
    if (n.devtype != devtyp_deviceinterface) return 1;
    std::lock_guard<std::mutex> hold(tables);
    return w->notify_registered && (w->notify_all_classes || strcasecmp(w->notify_guid, n.guid) == 0);
}

static void deliver_notification(thread_queue* q, const device_change& n)
{
    device_broadcast b;
    std::memset(&b, 0, sizeof b);
    b.devtype = n.devtype;
    std::snprintf(b.guid, sizeof b.guid, "%s", n.guid);
    std::snprintf(b.name, sizeof b.name, "%s", n.name);
    // Node changes carry no broadcast record, as on the system.
    bool has_record = n.devtype != 0;
    // The lock is taken afresh for each index because wants locks the same mutex and a procedure
    // may create a window. Such a window is appended to the table, so this same walk reaches it
    // too.
    for (int i = 0;; ++i) {
        platform_window* w;
        {
            std::lock_guard<std::mutex> hold(tables);
            if (i >= window_count) break;
            w = windows[i];
        }
        if (w->owner != q || !wants(w, n)) continue;
        call_procedure(w, msg_devicechange, (uintptr_t)(unsigned)n.event,
                       has_record ? (intptr_t)&b : 0, has_record ? &b : nullptr);
    }
}

static void deliver_sent_messages(thread_queue* q)
{
    std::unique_lock<std::mutex> hold(q->lock);
    while (!q->sent.empty()) {
        sent_message* s = q->sent.front();
        q->sent.pop_front();
        q->sent_wake.follow(!q->sent.empty());
        hold.unlock();
        intptr_t result = call_procedure(s->window, s->message, s->wparam, s->lparam);
        hold.lock();
        s->result = result;
        // The record lives on the sender's stack and may be gone once the sender sees done, so it
        // must not be touched after the lock is released. All waiters are woken because senders
        // share one condition and each tests its own flag.
        s->done = true;
        q->sent_done.notify_all();
    }
}

// Notifications one pass delivers at most: a source that never runs dry (a device that keeps
// coming and going) must not hold the thread's other messages back. What is left keeps the
// descriptor readable, so the next wait returns at once for it.
enum { NOTIFICATIONS_PER_PASS = 64 };

static void deliver_notifications(thread_queue* q)
{
    for (int i = 0; i < NOTIFICATIONS_PER_PASS && q->notify_fd >= 0; ++i) {
        device_change n;
        int r = q->source.read(q->notify_fd, &n);
        if (r == 0) return;
        if (r < 0) {
            // The host went away: no notification can come any more, and its descriptor must
            // not keep the waits awake.
            q->source.close(q->notify_fd);
            q->notify_fd = -1;
            return;
        }
        deliver_notification(q, n);
    }
}

int window_peek_message(platform_window* window, unsigned* message, uintptr_t* wparam)
{
    thread_queue* q = posix_thread_queue();
    if (!q) return 0;
    // Both deliveries come before the search, so a message that a procedure posts to this thread
    // meanwhile can be returned by this same call.
    deliver_sent_messages(q);
    deliver_notifications(q);
    std::lock_guard<std::mutex> hold(q->lock);
    for (auto it = q->posted.begin(); it != q->posted.end(); ++it) {
        if (window && it->window != window) continue;
        *message = it->message;
        *wparam = it->wparam;
        q->posted.erase(it);
        // Messages for other windows may remain after a filtered take, so the wake follows the
        // whole list.
        q->posted_wake.follow(!q->posted.empty());
        return 1;
    }
    return 0;
}

int window_post_message(platform_window* window, unsigned message, uintptr_t wparam, intptr_t lparam)
{
    if (!window || !window->owner) return 0;
    thread_queue* q = window->owner;
    std::lock_guard<std::mutex> hold(q->lock);
    q->posted.push_back(posted_message{window, message, wparam, lparam});
    q->posted_wake.follow(true);
    return 1;
}

intptr_t window_send_message(platform_window* window, unsigned message, uintptr_t wparam, intptr_t lparam)
{
    if (!window || !window->owner) return 0;
    thread_queue* q = window->owner;
    // Queued to its own thread, the message would never be handled, because that thread would be
    // asleep in the wait below.
    if (q == posix_thread_queue()) return call_procedure(window, message, wparam, lparam);
    sent_message s{window, message, wparam, lparam, 0, false};
    std::unique_lock<std::mutex> hold(q->lock);
    q->sent.push_back(&s);
    q->sent_wake.follow(true);
    q->sent_done.wait(hold, [&] { return s.done; });
    return s.result;
}

intptr_t window_default_proc(platform_window*, unsigned message, uintptr_t, intptr_t)
{
    // The 1 lets creation go on for a procedure that passes msg_nccreate here; the 0 given for
    // msg_create is not a refusal either.
    return message == msg_nccreate ? 1 : 0;
}
