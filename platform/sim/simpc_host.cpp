#include "simpc_host.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unistd.h>

#include "simpc_wire.h"

static std::mutex host_lock;
static wire_reader host;

bool simpc_read_reply(wire_reader& r, simpc_reply& reply)
{
    reply = simpc_reply();
    std::string line;
    if (wire_read_line(r, line, 10000) != 1) return false;
    std::vector<std::string> w = wire_split(line);
    if (w.empty()) return false;
    reply.words.assign(w.begin() + 1, w.end());
    if (w[0] == "err") {
        reply.error = reply.words.empty() ? 0 : (unsigned)std::strtoul(reply.words[0].c_str(), nullptr, 10);
        return true;
    }
    reply.ok = true;
    if (w[0] == "list") {
        long n = reply.words.empty() ? 0 : std::atol(reply.words[0].c_str());
        for (long i = 0; i < n; i++) {
            if (wire_read_line(r, line, 10000) != 1) return false;
            reply.lines.push_back(wire_split(line));
        }
    }
    return true;
}

bool simpc_request(const std::vector<std::string>& words, simpc_reply& reply)
{
    std::lock_guard<std::mutex> guard(host_lock);
    for (int attempt = 0; attempt < 2; attempt++) {
        if (host.fd < 0) {
            host.fd = wire_connect(simpc_socket_path());
            host.buf.clear();
            if (host.fd < 0) break;
        }
        if (wire_send(host.fd, wire_join(words)) && simpc_read_reply(host, reply)) return true;
        close(host.fd);
        host.fd = -1;
    }
    reply = simpc_reply();
    return false;
}

// ---- Notifications (simpc_notify.h). They live here, beside the host connection, so that
// every program that reads devices from the host links them.

#include <fcntl.h>
#include <map>

#include "simpc_notify.h"

static std::mutex notify_lock;
static std::map<int, wire_reader> notify_readers;

int simpc_notify_open(void)
{
    int fd = wire_connect(simpc_socket_path());
    if (fd < 0) return -1;
    wire_reader r;
    r.fd = fd;
    simpc_reply reply;
    if (!wire_send(fd, "subscribe") || !simpc_read_reply(r, reply) || !reply.ok) {
        close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::lock_guard<std::mutex> guard(notify_lock);
    notify_readers[fd] = r;
    return fd;
}

int simpc_notify_read(int fd, simpc_notification* out)
{
    std::lock_guard<std::mutex> guard(notify_lock);
    auto it = notify_readers.find(fd);
    if (it == notify_readers.end()) return -1;
    bool alive = wire_fill(it->second);
    std::string line;
    while (wire_take_line(it->second, line)) {
        std::vector<std::string> w = wire_split(line);
        if (w.size() < 5 || w[0] != "notify") continue;
        *out = simpc_notification();
        out->event = std::atoi(w[1].c_str());
        out->devtype = std::atoi(w[2].c_str());
        std::snprintf(out->guid, sizeof out->guid, "%s", w[3].c_str());
        std::snprintf(out->name, sizeof out->name, "%s", w[4].c_str());
        return 1;
    }
    return alive ? 0 : -1;
}

void simpc_notify_close(int fd)
{
    std::lock_guard<std::mutex> guard(notify_lock);
    notify_readers.erase(fd);
    close(fd);
}
