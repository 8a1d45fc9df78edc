// Device files of the simulated PC. Opening asks the host, which passes the channel's
// descriptor back: a pseudo-terminal for a COM port, a packet socket for a HID interface (one
// packet per report). The connection of the open stays up as the handle's own line to the
// host (configuration, modem lines, HID requests) and closing it closes the handle there.
// A transfer that cannot complete at once goes on in a small thread of its own, which sets
// the caller's event when it ends.
#include "../device_file.h"
#include "../os_error.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "device_file_sim.h"

static const unsigned ERR_GEN_FAILURE = 31, ERR_ABORTED = 995, ERR_INCOMPLETE = 996, ERR_PENDING = 997, ERR_INVALID_HANDLE = 6;

struct device_overlapped {
    platform_event* event = nullptr;
    std::mutex lock;
    bool pending = false;
    bool ok = false;
    unsigned count = 0;
    unsigned error = 0;
    std::thread worker;
    int cancel[2] = {-1, -1};
    device_file* file = nullptr;
};


device_file* device_open(const char* name, unsigned share, unsigned flags)
{
    int fd = wire_connect(simpc_socket_path());
    if (fd < 0) {
        os_set_last_error(2); // no host: no such device
        return nullptr;
    }
    device_file* f = new device_file;
    f->ctl.fd = fd;
    simpc_reply r;
    if (!wire_send(fd, wire_join({"open", name ? name : "", std::to_string(share), std::to_string(flags)})) ||
        !simpc_read_reply(f->ctl, r) || !r.ok || f->ctl.passed_fd < 0) {
        os_set_last_error(r.error ? r.error : 2);
        if (f->ctl.passed_fd >= 0) close(f->ctl.passed_fd);
        close(fd);
        delete f;
        return nullptr;
    }
    f->data = f->ctl.passed_fd;
    f->ctl.passed_fd = -1;
    f->hid = !r.words.empty() && r.words[0] == "hid";
    for (size_t i = 1; i < r.words.size(); i++) {
        const std::string& w = r.words[i];
        size_t eq = w.find('='), colon = w.find(':');
        if (eq == std::string::npos || colon == std::string::npos || colon < eq) continue;
        f->faults[w.substr(0, eq)] = {(unsigned)std::strtoul(w.c_str() + eq + 1, nullptr, 10),
                                      std::strtol(w.c_str() + colon + 1, nullptr, 10)};
    }
    f->overlapped = (flags & DEVICE_FLAG_OVERLAPPED) != 0;
    fcntl(f->data, F_SETFL, fcntl(f->data, F_GETFL) | O_NONBLOCK);
    return f;
}

static void finish(device_overlapped* ov)
{
    if (ov->worker.joinable()) ov->worker.join();
    if (ov->cancel[0] >= 0) {
        close(ov->cancel[0]);
        close(ov->cancel[1]);
        ov->cancel[0] = ov->cancel[1] = -1;
    }
    device_file* f = ov->file;
    if (f) {
        std::lock_guard<std::mutex> guard(f->ops_lock);
        for (size_t i = 0; i < f->ops.size(); i++)
            if (f->ops[i] == ov) f->ops.erase(f->ops.begin() + (long)i);
    }
    ov->file = nullptr;
}

void device_close(device_file* f)
{
    if (!f) return;
    std::vector<device_overlapped*> ops;
    {
        std::lock_guard<std::mutex> guard(f->ops_lock);
        ops = f->ops;
    }
    for (device_overlapped* ov : ops) {
        char c = 1;
        if (ov->cancel[1] >= 0 && write(ov->cancel[1], &c, 1) < 0) {
        }
        finish(ov);
    }
    close(f->data);
    close(f->ctl.fd);
    delete f;
}

device_overlapped* device_overlapped_create(platform_event* e)
{
    device_overlapped* ov = new device_overlapped;
    ov->event = e;
    return ov;
}

int device_overlapped_zero(device_overlapped* ov)
{
    std::lock_guard<std::mutex> guard(ov->lock);
    if (ov->pending) {
        os_set_last_error(ERR_PENDING);
        return 0;
    }
    ov->ok = false;
    ov->count = 0;
    ov->error = 0;
    return 1;
}

void device_overlapped_free(device_overlapped* ov)
{
    if (!ov) return;
    if (ov->file) {
        char c = 1;
        if (ov->cancel[1] >= 0 && write(ov->cancel[1], &c, 1) < 0) {
        }
        finish(ov);
    }
    delete ov;
}

// One transfer attempt without blocking: 1 done (count or 0 for a closed channel: *closed),
// 0 would block, -1 failed.
static int try_transfer(device_file* f, bool reading, void* buf, unsigned len, unsigned* count)
{
    ssize_t n;
    if (f->hid) n = reading ? recv(f->data, buf, len, MSG_DONTWAIT) : send(f->data, buf, len, MSG_DONTWAIT | MSG_NOSIGNAL);
    else n = reading ? read(f->data, buf, len) : write(f->data, buf, len);
    if (n > 0) {
        *count = (unsigned)n;
        return 1;
    }
    if (n == 0 && reading) return -1; // the board has gone
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
    return -1;
}

static void complete(device_overlapped* ov, bool ok, unsigned count, unsigned error)
{
    {
        std::lock_guard<std::mutex> guard(ov->lock);
        ov->pending = false;
        ov->ok = ok;
        ov->count = count;
        ov->error = error;
    }
    if (ov->event) event_set(ov->event);
}

// Goes on with a transfer of which `done` bytes of buf were taken at once.
static void pending_transfer(device_overlapped* ov, device_file* f, bool reading, unsigned char* buf, unsigned len,
                             unsigned done)
{
    for (;;) {
        pollfd p[2] = {{f->data, (short)(reading ? POLLIN : POLLOUT), 0}, {ov->cancel[0], POLLIN, 0}};
        int rc = poll(p, 2, -1);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0 || p[1].revents) return complete(ov, false, done, ERR_ABORTED);
        unsigned n = 0;
        int got = try_transfer(f, reading, buf + done, len - done, &n);
        if (got < 0) return complete(ov, false, done, ERR_GEN_FAILURE);
        if (got == 0) continue;
        done += n;
        // A read ends with the bytes that came; a write goes on until all are taken.
        if (reading || f->hid || done >= len) return complete(ov, true, done, 0);
    }
}

static bool take_fault(device_file* f, const char* kind, unsigned* error)
{
    auto it = f->faults.find(kind);
    if (it == f->faults.end() || it->second.count == 0) return false;
    if (it->second.count > 0) it->second.count--;
    *error = it->second.error;
    return true;
}

static int transfer(device_file* f, bool reading, void* buffer, unsigned len, unsigned* count, device_overlapped* ov)
{
    if (!f) {
        os_set_last_error(ERR_INVALID_HANDLE);
        return 0;
    }
    unsigned fault = 0;
    if (take_fault(f, reading ? "read_zero" : "write_zero", &fault)) {
        if (count) *count = 0;
        if (ov) complete(ov, true, 0, 0);
        return 1;
    }
    if (take_fault(f, reading ? "read_error" : "write_error", &fault)) {
        os_set_last_error(fault);
        return 0;
    }
    if (ov && take_fault(f, reading ? "read_ov_error" : "write_ov_error", &fault)) {
        // Queued, then failed: the caller sees it pending and its result fails.
        if (ov->file) finish(ov);
        complete(ov, false, 0, fault);
        os_set_last_error(ERR_PENDING);
        return 0;
    }
    unsigned n = 0;
    int got = try_transfer(f, reading, buffer, len, &n);
    if (got < 0) {
        os_set_last_error(ERR_GEN_FAILURE);
        return 0;
    }
    if (got > 0 && (reading || f->hid || n == len)) {
        if (count) *count = n;
        if (ov) complete(ov, true, n, 0);
        return 1;
    }
    if (!ov) {
        // A handle without overlapped I/O blocks until the transfer is done.
        unsigned done = n;
        while (got >= 0) {
            pollfd p{f->data, (short)(reading ? POLLIN : POLLOUT), 0};
            poll(&p, 1, -1);
            got = try_transfer(f, reading, (unsigned char*)buffer + done, len - done, &n);
            if (got > 0) done += n;
            if (got > 0 && (reading || f->hid || done >= len)) {
                if (count) *count = done;
                return 1;
            }
        }
        os_set_last_error(ERR_GEN_FAILURE);
        return 0;
    }
    if (ov->file) finish(ov); // the previous transfer on this record has ended
    {
        std::lock_guard<std::mutex> guard(ov->lock);
        ov->pending = true;
        ov->ok = false;
        ov->count = n;
        ov->error = 0;
    }
    if (pipe2(ov->cancel, O_CLOEXEC) != 0) {
        complete(ov, false, 0, ERR_GEN_FAILURE);
        os_set_last_error(ERR_GEN_FAILURE);
        return 0;
    }
    ov->file = f;
    {
        std::lock_guard<std::mutex> guard(f->ops_lock);
        f->ops.push_back(ov);
    }
    unsigned char* buf = (unsigned char*)buffer;
    ov->worker = std::thread([ov, f, reading, buf, len, n] { pending_transfer(ov, f, reading, buf, len, n); });
    os_set_last_error(ERR_PENDING);
    return 0;
}

int device_read(device_file* f, void* buffer, unsigned len, unsigned* count, device_overlapped* ov)
{
    return transfer(f, true, buffer, len, count, ov);
}

int device_write(device_file* f, const void* data, unsigned len, unsigned* count, device_overlapped* ov)
{
    return transfer(f, false, const_cast<void*>(data), len, count, ov);
}

int device_overlapped_result(device_file* f, device_overlapped* ov, unsigned* count)
{
    (void)f;
    std::lock_guard<std::mutex> guard(ov->lock);
    if (ov->pending) {
        os_set_last_error(ERR_INCOMPLETE);
        return 0;
    }
    if (count) *count = ov->count;
    if (!ov->ok) os_set_last_error(ov->error);
    return ov->ok ? 1 : 0;
}

bool device_file_request(device_file* f, const std::vector<std::string>& words, simpc_reply& r)
{
    if (!f) {
        os_set_last_error(ERR_INVALID_HANDLE);
        return false;
    }
    std::lock_guard<std::mutex> guard(f->ctl_lock);
    if (!wire_send(f->ctl.fd, wire_join(words)) || !simpc_read_reply(f->ctl, r)) {
        os_set_last_error(ERR_GEN_FAILURE);
        return false;
    }
    if (!r.ok) os_set_last_error(r.error ? r.error : ERR_GEN_FAILURE);
    return r.ok;
}
