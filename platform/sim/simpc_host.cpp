#include "simpc_host.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include "simpc_wire.h"

static std::mutex host_lock;
static wire_reader host;

// Answers to queries of the tree, kept while the host's world generation (a counter the host
// shares with its programs) stands still: a scan then costs what it costs on Windows, where
// these are calls inside the program, and not a round trip each.
static const unsigned long long* host_generation = nullptr;
static unsigned long long kept_generation = 0;
static std::map<std::string, simpc_reply> kept;

static bool keepable(const std::vector<std::string>& words)
{
    static const char* const queries[] = {"parent", "child", "sibling", "devid", "prop",
                                          "setupprop", "openkey", "regvalue", "hidden"};
    for (const char* q : queries)
        if (!words.empty() && words[0] == q) return true;
    return false;
}

static void forget_host()
{
    if (host.fd >= 0) close(host.fd);
    host.fd = -1;
    if (host_generation) munmap((void*)host_generation, sizeof *host_generation);
    host_generation = nullptr;
    kept.clear();
}

// The generation of a freshly connected host; without one every query goes to the host.
static void map_generation()
{
    simpc_reply r;
    if (!wire_send(host.fd, "generation") || !simpc_read_reply(host, r) || !r.ok || host.passed_fd < 0) {
        if (host.passed_fd >= 0) close(host.passed_fd);
        host.passed_fd = -1;
        return;
    }
    void* p = mmap(nullptr, sizeof *host_generation, PROT_READ, MAP_SHARED, host.passed_fd, 0);
    close(host.passed_fd);
    host.passed_fd = -1;
    if (p != MAP_FAILED) host_generation = (const unsigned long long*)p;
}

// A kept answer of the current generation, when the host is still there.
static bool kept_answer(const std::string& key, simpc_reply& reply)
{
    if (!host_generation) return false;
    // The host never writes on this connection unasked: anything to read means it has gone.
    pollfd p{host.fd, POLLIN, 0};
    if (poll(&p, 1, 0) != 0) {
        forget_host();
        return false;
    }
    unsigned long long g = __atomic_load_n(host_generation, __ATOMIC_ACQUIRE);
    if (g != kept_generation) {
        kept.clear();
        kept_generation = g;
    }
    auto it = kept.find(key);
    if (it == kept.end()) return false;
    reply = it->second;
    return true;
}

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
    std::string line = wire_join(words);
    bool keep = keepable(words);
    if (keep && kept_answer(line, reply)) return true;
    for (int attempt = 0; attempt < 2; attempt++) {
        if (host.fd < 0) {
            host.fd = wire_connect(simpc_socket_path());
            host.buf.clear();
            if (host.fd < 0) break;
            map_generation();
            if (host_generation) kept_generation = __atomic_load_n(host_generation, __ATOMIC_ACQUIRE);
        }
        // The generation read before asking: a change while the answer is on its way moves it on.
        unsigned long long g = host_generation ? __atomic_load_n(host_generation, __ATOMIC_ACQUIRE) : 0;
        if (wire_send(host.fd, line) && simpc_read_reply(host, reply)) {
            if (keep && host_generation && g == kept_generation) kept[line] = reply;
            return true;
        }
        forget_host();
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

int simpc_notify_read(int fd, device_change* out)
{
    std::lock_guard<std::mutex> guard(notify_lock);
    auto it = notify_readers.find(fd);
    if (it == notify_readers.end()) return -1;
    bool alive = wire_fill(it->second);
    std::string line;
    while (wire_take_line(it->second, line)) {
        std::vector<std::string> w = wire_split(line);
        if (w.size() < 5 || w[0] != "notify") continue;
        *out = device_change();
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

const device_change_source* device_change_default_source(void)
{
    static const device_change_source host = {simpc_notify_open, simpc_notify_read, simpc_notify_close};
    return &host;
}
