// Device files of the simulated PC. Opening asks the host, which passes the channel's
// descriptor back: a pseudo-terminal for a COM port, a packet socket for a HID interface (one
// packet per report). The connection of the open stays up as the handle's own line to the
// host (configuration, modem lines, HID requests) and closing it closes the handle there.
// A transfer that cannot complete at once goes on in a small thread of its own, which sets
// the caller's event when it ends.
#include "../device_file.h"
#include "../hid.h"
#include "../os_error.h"
#include "../serial.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "simpc_host.h"
#include "simpc_wire.h"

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

struct device_file {
    wire_reader ctl;
    std::mutex ctl_lock;
    int data = -1;
    bool hid = false;
    bool overlapped = false;
    serial_timeouts timeouts{};
    std::mutex ops_lock;
    std::vector<device_overlapped*> ops; // transfers in flight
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

void device_overlapped_zero(device_overlapped* ov)
{
    std::lock_guard<std::mutex> guard(ov->lock);
    if (!ov->pending) {
        ov->ok = false;
        ov->count = 0;
        ov->error = 0;
    }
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

static int transfer(device_file* f, bool reading, void* buffer, unsigned len, unsigned* count, device_overlapped* ov)
{
    if (!f) {
        os_set_last_error(ERR_INVALID_HANDLE);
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

// ---- Requests on the handle's line to the host ----

static bool handle_request(device_file* f, const std::vector<std::string>& words, simpc_reply& r)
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

int hid_get_attributes(device_file* f, unsigned* vid, unsigned* pid, unsigned* version)
{
    simpc_reply r;
    if (!handle_request(f, {"attributes"}, r) || r.words.size() < 3) return 0;
    *vid = (unsigned)std::atoi(r.words[0].c_str());
    *pid = (unsigned)std::atoi(r.words[1].c_str());
    *version = (unsigned)std::atoi(r.words[2].c_str());
    return 1;
}

int hid_get_caps(device_file* f, unsigned* usage_page, unsigned* usage)
{
    simpc_reply r;
    if (!handle_request(f, {"caps"}, r) || r.words.size() < 2) return 0;
    *usage_page = (unsigned)std::atoi(r.words[0].c_str());
    *usage = (unsigned)std::atoi(r.words[1].c_str());
    return 1;
}

int hid_set_feature(device_file* f, const unsigned char* report, unsigned length)
{
    simpc_reply r;
    return handle_request(f, {"feature", wire_hex(report, length)}, r) ? 1 : 0;
}

// ---- COM configuration: the host keeps the DCB; the line settings are also applied to the
// pseudo-terminal, where the board reads them. ----

static const struct { const char* key; unsigned serial_dcb::*field; } dcb_fields[] = {
    {"baud", &serial_dcb::baud_rate},         {"binary", &serial_dcb::f_binary},
    {"parity_check", &serial_dcb::f_parity},  {"outx_cts", &serial_dcb::f_outx_cts_flow},
    {"outx_dsr", &serial_dcb::f_outx_dsr_flow}, {"dtr_control", &serial_dcb::f_dtr_control},
    {"dsr_sens", &serial_dcb::f_dsr_sensitivity}, {"tx_continue", &serial_dcb::f_tx_continue_on_xoff},
    {"outx", &serial_dcb::f_outx},            {"inx", &serial_dcb::f_inx},
    {"error_char", &serial_dcb::f_error_char}, {"null", &serial_dcb::f_null},
    {"rts_control", &serial_dcb::f_rts_control}, {"abort", &serial_dcb::f_abort_on_error},
    {"bytesize", &serial_dcb::byte_size},     {"parity", &serial_dcb::parity},
    {"stop", &serial_dcb::stop_bits},
};

static void dcb_from_words(const std::vector<std::string>& words, serial_config* c, unsigned* size)
{
    std::memset(c, 0, sizeof *c);
    for (const std::string& w : words) {
        size_t eq = w.find('=');
        if (eq == std::string::npos) continue;
        for (const auto& d : dcb_fields)
            if (w.compare(0, eq, d.key) == 0) c->dcb.*d.field = (unsigned)std::strtoul(w.c_str() + eq + 1, nullptr, 10);
    }
    unsigned cb = SERIAL_CONFIG_SIZE;
    std::memcpy(c->system, &cb, 4);
    if (size) *size = SERIAL_CONFIG_SIZE;
}

static std::vector<std::string> dcb_words(const char* op, const char* name, const serial_config* c)
{
    std::vector<std::string> w{op};
    if (name) w.push_back(name);
    for (const auto& d : dcb_fields) w.push_back(std::string(d.key) + "=" + std::to_string(c->dcb.*d.field));
    return w;
}

int serial_get_default_config(const char* name, serial_config* config, unsigned* size)
{
    simpc_reply r;
    if (!simpc_request({"defconfig", name ? name : ""}, r) || !r.ok) {
        os_set_last_error(r.error ? r.error : 2);
        return 0;
    }
    if (*size < SERIAL_CONFIG_SIZE) {
        *size = SERIAL_CONFIG_SIZE;
        os_set_last_error(122);
        return 0;
    }
    dcb_from_words(r.words, config, size);
    return 1;
}

int serial_set_default_config(const char* name, const serial_config* config, unsigned size)
{
    if (size < SERIAL_CONFIG_SIZE) {
        os_set_last_error(87);
        return 0;
    }
    simpc_reply r;
    if (!simpc_request(dcb_words("setdefconfig", name ? name : "", config), r) || !r.ok) {
        os_set_last_error(r.error ? r.error : 2);
        return 0;
    }
    return 1;
}

int serial_get_config(device_file* f, serial_config* config, unsigned* size)
{
    simpc_reply r;
    if (!handle_request(f, {"getconfig"}, r)) return 0;
    if (*size < SERIAL_CONFIG_SIZE) {
        *size = SERIAL_CONFIG_SIZE;
        os_set_last_error(122);
        return 0;
    }
    dcb_from_words(r.words, config, size);
    return 1;
}

static speed_t speed_of(unsigned baud)
{
    switch (baud) {
    case 134: return B134;
    case 300: return B300;
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    default: return B9600;
    }
}

int serial_set_config(device_file* f, const serial_config* config, unsigned size)
{
    if (!f || f->hid || size < SERIAL_CONFIG_SIZE) {
        os_set_last_error(87);
        return 0;
    }
    termios t;
    if (tcgetattr(f->data, &t) == 0) {
        cfsetspeed(&t, speed_of(config->dcb.baud_rate));
        t.c_cflag &= ~(tcflag_t)(CSIZE | PARENB | CSTOPB);
        t.c_cflag |= config->dcb.byte_size == 7 ? CS7 : config->dcb.byte_size == 6 ? CS6 : config->dcb.byte_size == 5 ? CS5 : CS8;
        if (config->dcb.parity) t.c_cflag |= PARENB;
        if (config->dcb.stop_bits) t.c_cflag |= CSTOPB;
        tcsetattr(f->data, TCSANOW, &t);
    }
    simpc_reply r;
    return handle_request(f, dcb_words("setconfig", nullptr, config), r) ? 1 : 0;
}

int serial_get_timeouts(device_file* f, serial_timeouts* t)
{
    if (!f || f->hid) {
        os_set_last_error(1);
        return 0;
    }
    *t = f->timeouts;
    return 1;
}

int serial_set_timeouts(device_file* f, const serial_timeouts* t)
{
    if (!f || f->hid) {
        os_set_last_error(1);
        return 0;
    }
    f->timeouts = *t;
    return 1;
}

int serial_escape(device_file* f, unsigned function)
{
    simpc_reply r;
    return handle_request(f, {"escape", std::to_string(function)}, r) ? 1 : 0;
}
