// Device files of the simulated PC. Opening asks the host, which passes the channel's
// descriptor back: a pseudo-terminal for a COM port, a packet socket for a HID interface (one
// packet per report), carried by the shared overlapped engine. The connection of the open stays
// up as the handle's own line to the host (configuration, modem lines, HID requests) and
// closing it closes the handle there. The host may set transfer faults at the open, which take
// effect before the engine sees the transfer.
#include "../device_file.h"
#include "../os_error.h"

#include <cstdlib>
#include <unistd.h>

#include "device_file_sim.h"

static const unsigned ERR_INVALID_HANDLE = 6, ERR_GEN_FAILURE = 31, ERR_INVALID_PARAMETER = 87, ERR_PENDING = 997;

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
    f->hid = !r.words.empty() && r.words[0] == "hid";
    device_io_start(f->io, f->ctl.passed_fd, f->hid ? DEVICE_CHANNEL_PACKETS : DEVICE_CHANNEL_BYTES);
    f->ctl.passed_fd = -1;
    for (size_t i = 1; i < r.words.size(); i++) {
        const std::string& w = r.words[i];
        size_t eq = w.find('='), colon = w.find(':');
        if (eq == std::string::npos || colon == std::string::npos || colon < eq) continue;
        f->faults[w.substr(0, eq)] = {(unsigned)std::strtoul(w.c_str() + eq + 1, nullptr, 10),
                                      std::strtol(w.c_str() + colon + 1, nullptr, 10)};
    }
    f->overlapped = (flags & DEVICE_FLAG_OVERLAPPED) != 0;
    return f;
}

void device_close(device_file* f)
{
    if (!f) return;
    device_io_stop(f->io);
    close(f->ctl.fd);
    delete f;
}

static bool take_fault(device_file* f, const char* kind, unsigned* error)
{
    if (f->faults.empty()) return false;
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
    if (ov && device_overlapped_busy(ov)) {
        os_set_last_error(ERR_INVALID_PARAMETER); // the record belongs to a transfer in flight
        return 0;
    }
    unsigned fault = 0;
    if (take_fault(f, reading ? "read_zero" : "write_zero", &fault)) {
        if (count) *count = 0;
        if (ov) device_overlapped_end(ov, true, 0, 0);
        return 1;
    }
    if (take_fault(f, reading ? "read_error" : "write_error", &fault)) {
        os_set_last_error(fault);
        return 0;
    }
    if (ov && take_fault(f, reading ? "read_ov_error" : "write_ov_error", &fault)) {
        // Queued, then failed: the caller sees it pending and its result fails.
        device_overlapped_end(ov, false, 0, fault);
        os_set_last_error(ERR_PENDING);
        return 0;
    }
    return device_io_transfer(f->io, reading, buffer, len, count, ov);
}

int device_read(device_file* f, void* buffer, unsigned len, unsigned* count, device_overlapped* ov)
{
    return transfer(f, true, buffer, len, count, ov);
}

int device_write(device_file* f, const void* data, unsigned len, unsigned* count, device_overlapped* ov)
{
    return transfer(f, false, const_cast<void*>(data), len, count, ov);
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
