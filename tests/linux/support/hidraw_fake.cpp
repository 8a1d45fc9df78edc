// The hidraw board's handlers, run on umockdev's handler thread; the test's thread fills the
// report queue and reads the records, all under one std::mutex (GLib's are invisible to TSan).
#include "hidraw_fake.h"

#include <umockdev.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <linux/hidraw.h>
#include <linux/input.h>
#include <map>
#include <mutex>
#include <sstream>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace testbed {

struct HidrawState {
    Machine* machine = nullptr; // used on the test's thread only
    std::string root;           // the testbed's, for the handler thread
    std::string devnode;
    unsigned vid = 0, pid = 0;
    mutable std::mutex lock;
    std::string descriptor; // empty: the report_descriptor in the testbed's sysfs
    std::string name;
    std::deque<std::string> queue;
    std::vector<std::string> written, features;
    std::map<unsigned char, std::string> feature_replies;
    std::function<int(const std::string&)> react;
    size_t reads = 0;
    bool gone = false;
    // umockdev's pty behind the node: our own open of its terminal side, to take back the
    // wake-up bytes; wakes_owed counts those written and not yet taken.
    int slave = -1;
    size_t wakes_owed = 0;

    ~HidrawState()
    {
        if (slave >= 0) close(slave);
    }

    // Opens the pty's terminal side once the node exists (under lock, on the test's thread).
    int master()
    {
        int m = machine->node_fd(devnode);
        if (m >= 0 && slave < 0) {
            const char* pts = ptsname(m);
            if (pts) slave = open(pts, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            termios t;
            if (slave >= 0 && tcgetattr(slave, &t) == 0) {
                cfmakeraw(&t); // a byte is readable at once, not at the end of a line
                tcsetattr(slave, TCSANOW, &t);
            }
        }
        return m;
    }
    void wake()
    {
        int m = master();
        if (m >= 0 && write(m, "r", 1) == 1) wakes_owed++;
    }
    // Takes back the wake-ups of reports already read, so the node is readable exactly while
    // reports wait. A byte still in the pty's flip buffer is taken at a later read.
    void drain()
    {
        char buf[64];
        while (slave >= 0 && wakes_owed > queue.size()) {
            ssize_t n = read(slave, buf, std::min(sizeof buf, wakes_owed - queue.size()));
            if (n <= 0) break;
            wakes_owed -= (size_t)n;
        }
    }
};

namespace {

// GLib hands a handler's objects to its worker thread with synchronisation ThreadSanitizer does
// not see: whatever the test's thread made is published under this lock, and every callback
// takes it first.
std::mutex handoff;

void published() { std::lock_guard<std::mutex> guard(handoff); }

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The HID device above a hidraw node in the testbed's sysfs: .../<hid>/hidraw/hidrawN.
std::string hid_device_dir(const std::string& root, const std::string& devnode)
{
    static thread_local std::string want, found;
    want = "/hidraw/" + devnode.substr(devnode.rfind('/') + 1);
    found.clear();
    nftw((root + "/sys/devices").c_str(),
         [](const char* path, const struct stat*, int type, FTW*) {
             std::string p = path;
             if (type == FTW_D && p.size() > want.size() && p.compare(p.size() - want.size(), want.size(), want) == 0) {
                 found = p.substr(0, p.size() - want.size());
                 return 1;
             }
             return 0;
         },
         16, FTW_PHYS);
    return found;
}

unsigned long request_of(UMockdevIoctlClient* c) { return umockdev_ioctl_client_get_request(c); }

// Copies out to the program's memory at the ioctl's pointer argument.
bool put(UMockdevIoctlClient* c, const void* data, size_t len)
{
    GError* error = nullptr;
    UMockdevIoctlData* d = umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(c), 0, len, &error);
    if (!d) {
        if (error) g_error_free(error);
        return false;
    }
    umockdev_ioctl_data_update(d, 0, (guint8*)data, (gint)len);
    umockdev_ioctl_data_unref(d);
    return true;
}

bool get(UMockdevIoctlClient* c, size_t len, std::string* out)
{
    GError* error = nullptr;
    UMockdevIoctlData* d = umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(c), 0, len, &error);
    if (!d) {
        if (error) g_error_free(error);
        return false;
    }
    out->assign((const char*)d->data, std::min<size_t>(len, (size_t)d->data_len));
    umockdev_ioctl_data_unref(d);
    return true;
}

gboolean answer(UMockdevIoctlClient* c, long result, int error)
{
    umockdev_ioctl_client_complete(c, result, error);
    return TRUE;
}

// A callback's own reference, taken under the lock: the holder may be released on the test's
// thread right after, and the state must outlive the callback.
std::shared_ptr<HidrawState> state_of(gpointer p)
{
    std::lock_guard<std::mutex> guard(handoff);
    return *(std::shared_ptr<HidrawState>*)p;
}

gboolean on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* c, gpointer p)
{
    std::shared_ptr<HidrawState> held = state_of(p);
    HidrawState& s = *held;
    unsigned long r = request_of(c);
    std::function<int(const std::string&)> react;
    std::string report;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        if (s.gone) return answer(c, -1, ENODEV);
        if (r == HIDIOCGRAWINFO) {
            hidraw_devinfo info{};
            info.bustype = BUS_USB;
            info.vendor = (short)s.vid;
            info.product = (short)s.pid;
            return put(c, &info, sizeof info) ? answer(c, 0, 0) : answer(c, -1, EFAULT);
        }
        if (r == HIDIOCGRDESCSIZE || r == HIDIOCGRDESC) {
            std::string d = s.descriptor;
            if (d.empty()) d = read_file(hid_device_dir(s.root, s.devnode) + "/report_descriptor");
            if (r == HIDIOCGRDESCSIZE) {
                int size = (int)d.size();
                return put(c, &size, sizeof size) ? answer(c, 0, 0) : answer(c, -1, EFAULT);
            }
            // Resolved once, whole: umockdev keeps the first length it resolved a pointer with.
            std::string whole;
            if (!get(c, sizeof(hidraw_report_descriptor), &whole) || whole.size() < sizeof(__u32))
                return answer(c, -1, EFAULT);
            hidraw_report_descriptor out{};
            std::memcpy(&out.size, whole.data(), sizeof out.size);
            if (out.size > HID_MAX_DESCRIPTOR_SIZE) return answer(c, -1, EINVAL);
            out.size = std::min<__u32>(out.size, (__u32)d.size());
            std::memcpy(out.value, d.data(), out.size);
            return put(c, &out, sizeof out) ? answer(c, 0, 0) : answer(c, -1, EFAULT);
        }
        if (_IOC_TYPE(r) != 'H') return answer(c, -1, ENOTTY);
        size_t len = _IOC_SIZE(r);
        if (_IOC_NR(r) == _IOC_NR(HIDIOCGRAWNAME(0))) {
            std::string name = s.name.substr(0, len ? len - 1 : 0);
            name += '\0';
            if (len == 0) return answer(c, 0, 0);
            return put(c, name.data(), name.size()) ? answer(c, (long)name.size(), 0) : answer(c, -1, EFAULT);
        }
        if (_IOC_NR(r) == _IOC_NR(HIDIOCGFEATURE(0))) {
            std::string asked;
            if (len == 0 || !get(c, len, &asked) || asked.empty()) return answer(c, -1, EINVAL);
            auto it = s.feature_replies.find((unsigned char)asked[0]);
            if (it == s.feature_replies.end()) return answer(c, -1, EPIPE);
            std::string reply = it->second.substr(0, len);
            return put(c, reply.data(), reply.size()) ? answer(c, (long)reply.size(), 0) : answer(c, -1, EFAULT);
        }
        if (_IOC_NR(r) != _IOC_NR(HIDIOCSFEATURE(0))) return answer(c, -1, ENOTTY);
        if (len == 0 || !get(c, len, &report)) return answer(c, -1, EINVAL);
        s.features.push_back(report);
        react = s.react;
    }
    // Outside the lock: the test's reaction may queue reports.
    int error = react ? react(report) : 0;
    return error ? answer(c, -1, error) : answer(c, (long)report.size(), 0);
}

gboolean on_read(UMockdevIoctlBase*, UMockdevIoctlClient* c, gpointer p)
{
    std::shared_ptr<HidrawState> held = state_of(p);
    HidrawState& s = *held;
    UMockdevIoctlData* buffer = umockdev_ioctl_client_get_arg(c);
    std::lock_guard<std::mutex> guard(s.lock);
    s.reads++;
    if (s.gone) return answer(c, -1, EIO);
    if (s.queue.empty()) {
        s.drain();
        return answer(c, -1, EAGAIN);
    }
    std::string report = s.queue.front();
    s.queue.pop_front();
    s.drain();
    size_t n = std::min<size_t>(report.size(), (size_t)buffer->data_len);
    umockdev_ioctl_data_update(buffer, 0, (guint8*)report.data(), (gint)n);
    return answer(c, (long)n, 0);
}

gboolean on_write(UMockdevIoctlBase*, UMockdevIoctlClient* c, gpointer p)
{
    std::shared_ptr<HidrawState> held = state_of(p);
    HidrawState& s = *held;
    UMockdevIoctlData* data = umockdev_ioctl_client_get_arg(c);
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.gone) return answer(c, -1, ENODEV);
    s.written.emplace_back((const char*)data->data, (size_t)data->data_len);
    return answer(c, data->data_len, 0);
}

void release(gpointer p, GClosure*)
{
    published();
    delete (std::shared_ptr<HidrawState>*)p;
}

UMockdevIoctlBase* handler_for(const std::shared_ptr<HidrawState>& s)
{
    std::lock_guard<std::mutex> guard(handoff);
    UMockdevIoctlBase* h = umockdev_ioctl_base_new();
    g_signal_connect_data(h, "handle-ioctl", G_CALLBACK(on_ioctl), new std::shared_ptr<HidrawState>(s), release,
                          (GConnectFlags)0);
    g_signal_connect_data(h, "handle-read", G_CALLBACK(on_read), new std::shared_ptr<HidrawState>(s), release,
                          (GConnectFlags)0);
    g_signal_connect_data(h, "handle-write", G_CALLBACK(on_write), new std::shared_ptr<HidrawState>(s), release,
                          (GConnectFlags)0);
    return h;
}

} // namespace

void HidrawNode::set_descriptor(const std::string& descriptor)
{
    std::lock_guard<std::mutex> guard(s_->lock);
    s_->descriptor = descriptor;
}

void HidrawNode::queue_report(const std::string& report)
{
    std::lock_guard<std::mutex> guard(s_->lock);
    s_->queue.push_back(report);
    s_->wake();
}

std::vector<std::string> HidrawNode::written() const
{
    std::lock_guard<std::mutex> guard(s_->lock);
    return s_->written;
}

std::vector<std::string> HidrawNode::features() const
{
    std::lock_guard<std::mutex> guard(s_->lock);
    return s_->features;
}

void HidrawNode::on_feature(std::function<int(const std::string&)> react)
{
    std::lock_guard<std::mutex> guard(s_->lock);
    s_->react = std::move(react);
}

void HidrawNode::set_feature_reply(const std::string& report)
{
    std::lock_guard<std::mutex> guard(s_->lock);
    if (!report.empty()) s_->feature_replies[(unsigned char)report[0]] = report;
}

size_t HidrawNode::reads() const
{
    std::lock_guard<std::mutex> guard(s_->lock);
    return s_->reads;
}

void HidrawNode::gone()
{
    std::lock_guard<std::mutex> guard(s_->lock);
    s_->gone = true;
    s_->wake(); // a disconnected hidraw polls readable: a waiting reader wakes to its error
}

const std::string& HidrawNode::devnode() const { return s_->devnode; }

HidrawBoard::HidrawBoard(Machine& m, Board& b) : nodes_(std::make_shared<std::deque<HidrawNode>>())
{
    std::weak_ptr<std::deque<HidrawNode>> nodes = nodes_;
    Machine* machine = &m;
    unsigned pid = b.pid;
    b.ioctl_handler = [nodes, machine, pid](const std::string& devnode) -> UMockdevIoctlBase* {
        auto list = nodes.lock();
        if (!list || devnode.find("/hidraw") == std::string::npos) return nullptr;
        auto s = std::make_shared<HidrawState>();
        s->machine = machine;
        s->root = machine->root();
        s->devnode = devnode;
        s->vid = 0x16C0;
        s->pid = pid;
        s->name = "Quibex board";
        list->emplace_back(s);
        return handler_for(s);
    };
}

void HidrawBoard::gone()
{
    for (HidrawNode& n : *nodes_) n.gone();
}

} // namespace testbed
