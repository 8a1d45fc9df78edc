// The modem-line handler, run on umockdev's handler thread; the test's thread reads its record
// under one std::mutex (GLib's are invisible to TSan).
#include "modem_lines_fake.h"

#include <umockdev.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <sys/ioctl.h>

namespace testbed {

struct ModemLinesState {
    mutable std::mutex lock;
    int lines = 0; // TIOCM_DTR | TIOCM_RTS
    std::vector<std::string> log;
    std::vector<unsigned long> passed;
    std::function<void(unsigned long)> seen;

    void set(int which, bool on)
    {
        const char* names[] = {"DTR", "RTS"};
        const int bits[] = {TIOCM_DTR, TIOCM_RTS};
        for (int i = 0; i < 2; ++i) {
            if (!(which & bits[i])) continue;
            lines = on ? lines | bits[i] : lines & ~bits[i];
            log.push_back(std::string(names[i]) + (on ? " on" : " off"));
        }
    }
};

namespace {

// GLib hands a handler's objects to its worker thread with synchronisation ThreadSanitizer does
// not see: whatever the test's thread made is published under this lock, and every callback
// takes it first.
std::mutex handoff;

void published() { std::lock_guard<std::mutex> guard(handoff); }

// A callback's own reference, taken under the lock: the holder may be released on the test's
// thread right after, and the state must outlive the callback.
std::shared_ptr<ModemLinesState> state_of(gpointer p)
{
    std::lock_guard<std::mutex> guard(handoff);
    return *(std::shared_ptr<ModemLinesState>*)p;
}

gboolean answer(UMockdevIoctlClient* c, long result, int error)
{
    umockdev_ioctl_client_complete(c, result, error);
    return TRUE;
}

gboolean on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* c, gpointer p)
{
    std::shared_ptr<ModemLinesState> held = state_of(p);
    ModemLinesState& s = *held;
    unsigned long r = umockdev_ioctl_client_get_request(c);
    std::function<void(unsigned long)> seen;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        seen = s.seen;
    }
    if (seen) seen(r); // outside the lock: it may read the fake
    if (r == TIOCMBIS || r == TIOCMBIC || r == TIOCMSET || r == TIOCMGET) {
        GError* error = nullptr;
        UMockdevIoctlData* d = umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(c), 0, sizeof(int), &error);
        if (!d) {
            if (error) g_error_free(error);
            return answer(c, -1, EFAULT);
        }
        std::lock_guard<std::mutex> guard(s.lock);
        int bits;
        if (r == TIOCMGET) {
            bits = s.lines;
            umockdev_ioctl_data_update(d, 0, (guint8*)&bits, sizeof bits);
        } else {
            std::memcpy(&bits, d->data, sizeof bits);
            if (r == TIOCMSET) {
                s.set(TIOCM_DTR, bits & TIOCM_DTR);
                s.set(TIOCM_RTS, bits & TIOCM_RTS);
            } else {
                s.set(bits & (TIOCM_DTR | TIOCM_RTS), r == TIOCMBIS);
            }
        }
        umockdev_ioctl_data_unref(d);
        return answer(c, 0, 0);
    }
    {
        std::lock_guard<std::mutex> guard(s.lock);
        s.passed.push_back(r);
    }
    int error = 0;
    GError* gerror = nullptr;
    int result = umockdev_ioctl_client_execute(c, &error, &gerror);
    if (gerror) {
        g_error_free(gerror);
        return answer(c, -1, EIO);
    }
    return answer(c, result, error);
}

void on_connected(UMockdevIoctlBase*, UMockdevIoctlClient*, gpointer p)
{
    std::shared_ptr<ModemLinesState> held = state_of(p);
    ModemLinesState& s = *held;
    std::lock_guard<std::mutex> guard(s.lock);
    s.lines |= TIOCM_DTR | TIOCM_RTS;
}

void release(gpointer p, GClosure*)
{
    published();
    delete (std::shared_ptr<ModemLinesState>*)p;
}

} // namespace

ModemLines::ModemLines(Board& b) : s_(std::make_shared<ModemLinesState>())
{
    std::weak_ptr<ModemLinesState> weak = s_;
    b.ioctl_handler = [weak](const std::string& devnode) -> UMockdevIoctlBase* {
        auto s = weak.lock();
        if (!s || devnode.find("/tty") == std::string::npos) return nullptr;
        std::lock_guard<std::mutex> guard(handoff);
        UMockdevIoctlBase* h = umockdev_ioctl_base_new();
        g_signal_connect_data(h, "handle-ioctl", G_CALLBACK(on_ioctl), new std::shared_ptr<ModemLinesState>(s),
                              release, (GConnectFlags)0);
        g_signal_connect_data(h, "client-connected", G_CALLBACK(on_connected),
                              new std::shared_ptr<ModemLinesState>(s), release, (GConnectFlags)0);
        return h;
    };
}

bool ModemLines::dtr() const
{
    std::lock_guard<std::mutex> guard(s_->lock);
    return s_->lines & TIOCM_DTR;
}

bool ModemLines::rts() const
{
    std::lock_guard<std::mutex> guard(s_->lock);
    return s_->lines & TIOCM_RTS;
}

std::vector<std::string> ModemLines::log() const
{
    std::lock_guard<std::mutex> guard(s_->lock);
    return s_->log;
}

void ModemLines::on_request(std::function<void(unsigned long)> seen)
{
    std::lock_guard<std::mutex> guard(s_->lock);
    s_->seen = std::move(seen);
}

std::vector<unsigned long> ModemLines::passed() const
{
    std::lock_guard<std::mutex> guard(s_->lock);
    return s_->passed;
}

} // namespace testbed
