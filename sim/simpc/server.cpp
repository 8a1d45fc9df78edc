// The host's poll loop: requests of the programs' platform layer and of the control CLI,
// handle connections, notification subscribers, waits, and the boards' channels.
#include "server.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/sim/simpc_wire.h"
#include "world.h"

namespace simpc {

namespace {

enum Kind { REQUEST, HANDLE, SUBSCRIBER, WAITER };

struct Conn {
    wire_reader r;
    Kind kind = REQUEST;
    Handle* h = nullptr;
    std::vector<std::string> wait;
    long long deadline = 0;
};

int signal_pipe[2] = {-1, -1};

void on_signal(int)
{
    char c = 1;
    ssize_t n = write(signal_pipe[1], &c, 1);
    (void)n;
}

std::string list_reply(const std::vector<std::string>& lines)
{
    std::string out = "list " + std::to_string(lines.size());
    for (const std::string& l : lines) out += "\n" + l;
    return out;
}

unsigned num(const std::string& s) { return (unsigned)std::strtoul(s.c_str(), nullptr, 0); }

class Server {
public:
    Server(World& w) : world(w) {}
    ~Server()
    {
        // Programs still connected at the end lose their handles here.
        while (!conns.empty()) drop(conns.begin()->first);
    }
    bool run(int listener);

private:
    World& world;
    std::map<int, Conn> conns;
    bool stopping = false;
    std::vector<int> broken; // subscribers that stopped taking notifications

    void accept_conn(int listener);
    void serve_conn(int fd);
    void drop(int fd);
    std::string dispatch(int fd, Conn& c, const std::vector<std::string>& w, int* pass_fd);
    bool holds(const std::vector<std::string>& w, std::string* error);
    void check_waiters();
};

bool Server::run(int listener)
{
    world.notify = [this](int event, int devtype, const std::string& guid, const std::string& name) {
        std::string line = wire_join({"notify", std::to_string(event), std::to_string(devtype), guid, name});
        for (auto& kv : conns)
            if (kv.second.kind == SUBSCRIBER && !wire_send(kv.first, line)) broken.push_back(kv.first);
    };
    while (!stopping) {
        std::vector<pollfd> fds;
        fds.push_back({signal_pipe[0], POLLIN, 0});
        fds.push_back({listener, POLLIN, 0});
        for (auto& kv : conns) fds.push_back({kv.first, POLLIN, 0});
        size_t nconns = conns.size();
        std::vector<Board*> com_boards;
        std::vector<Handle*> hid_handles;
        for (Board* b : world.boards()) {
            if (b->present && b->pty_master >= 0) {
                fds.push_back({b->pty_master, (short)(POLLIN | (b->out_queue.empty() ? 0 : POLLOUT)), 0});
                com_boards.push_back(b);
            }
            for (Handle* h : b->handles)
                if (h->peer >= 0) {
                    fds.push_back({h->peer, (short)(POLLIN | (h->out_reports.empty() ? 0 : POLLOUT)), 0});
                    hid_handles.push_back(h);
                }
        }
        int timeout = world.next_timer_ms();
        long long now = world.now_ms();
        for (auto& kv : conns)
            if (kv.second.kind == WAITER) {
                int left = (int)std::max<long long>(0, kv.second.deadline - now);
                timeout = timeout < 0 ? left : std::min(timeout, left);
            }
        int rc = poll(fds.data(), fds.size(), timeout);
        if (rc < 0 && errno != EINTR) return false;
        if (rc > 0) {
            if (fds[0].revents) break;
            size_t i = 2;
            std::vector<int> ready;
            for (size_t k = 0; k < nconns; k++, i++)
                if (fds[i].revents) ready.push_back(fds[i].fd);
            if (fds[1].revents & POLLIN) accept_conn(listener);
            for (Board* b : com_boards) {
                short ev = fds[i++].revents;
                if (!b->present || b->pty_master < 0) continue;
                if (ev & POLLIN) world.com_readable(b);
                if (ev & POLLOUT) world.com_writable(b);
            }
            for (Handle* h : hid_handles) {
                short ev = fds[i++].revents;
                bool alive = false;
                for (auto& kv : conns) alive = alive || kv.second.h == h;
                if (!alive || h->peer < 0) continue;
                if (ev & POLLIN) world.hid_readable(h);
                if (ev & POLLOUT) world.hid_writable(h);
                if ((ev & (POLLHUP | POLLERR)) && h->peer >= 0) {
                    ::close(h->peer);
                    h->peer = -1;
                }
            }
            for (int fd : ready)
                if (conns.count(fd)) serve_conn(fd);
        }
        world.run_timers();
        check_waiters();
        for (int fd : broken)
            if (conns.count(fd)) drop(fd);
        broken.clear();
    }
    return true;
}

void Server::accept_conn(int listener)
{
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    conns[fd].r.fd = fd;
}

void Server::drop(int fd)
{
    Conn& c = conns[fd];
    if (c.h) world.close(c.h);
    if (c.kind == SUBSCRIBER) world.subscribers--;
    ::close(fd);
    conns.erase(fd);
}

void Server::serve_conn(int fd)
{
    bool alive = wire_fill(conns[fd].r);
    std::string line;
    while (conns.count(fd) && wire_take_line(conns[fd].r, line)) {
        Conn& c = conns[fd];
        std::vector<std::string> w = wire_split(line);
        if (w.empty()) continue;
        int pass_fd = -1;
        std::string reply = dispatch(fd, c, w, &pass_fd);
        if (!reply.empty()) wire_send(fd, reply, pass_fd);
        if (pass_fd >= 0) ::close(pass_fd);
        if (stopping) return;
    }
    if (!alive && conns.count(fd)) drop(fd);
}

std::string Server::dispatch(int fd, Conn& c, const std::vector<std::string>& w, int* pass_fd)
{
    const std::string& op = w[0];
    auto arg = [&](size_t i) { return i < w.size() ? w[i] : std::string(); };
    if (c.kind == HANDLE) return wire_join(wire_split(world.handle_request(c.h, w)));

    // Requests of the platform layer.
    if (op == "hidden") return wire_join({"ok", world.hidden()});
    if (op == "parent" || op == "child" || op == "sibling") {
        const Node* n = world.node(num(arg(1)));
        if (!n) return "err 13";
        // A stubbed tree call that claims success and leaves its answer as the caller set it.
        if (world.tree_stubbed(n->selector, op)) return "ok " + std::to_string(n->id);
        if (op == "parent") return n->parent ? "ok " + std::to_string(n->parent) : "err 13";
        if (op == "child") return n->children.empty() ? "err 13" : "ok " + std::to_string(n->children[0]);
        const Node* p = world.node(n->parent);
        if (!p) return "err 13";
        for (size_t i = 0; i + 1 < p->children.size(); i++)
            if (p->children[i] == n->id) return "ok " + std::to_string(p->children[i + 1]);
        return "err 13";
    }
    if (op == "devid") {
        const Node* n = world.node(num(arg(1)));
        return n ? wire_join({"ok", n->instance_id}) : "err 13";
    }
    if (op == "prop") {
        const Node* n = world.node(num(arg(1)));
        if (!n) return "err 13";
        if (arg(2) == "classguid") {
            if (n->class_guid.empty() || world.fault_set(n->selector, "class")) return "err 37";
            return wire_join({"ok", n->class_guid});
        }
        if (arg(2) == "address") {
            if (!n->has_address || world.fault_set(n->selector, "address")) return "err 37";
            return "ok " + std::to_string(n->address);
        }
        return "err 37";
    }
    if (op == "setupprop") {
        const Node* n = world.node(num(arg(1)));
        if (!n) return "err 13";
        if (arg(2) == "hwid") {
            if (n->hwids.empty() || world.fault_set(n->selector, "hwid")) return "err 13";
            std::vector<std::string> out{"ok"};
            out.insert(out.end(), n->hwids.begin(), n->hwids.end());
            return wire_join(out);
        }
        if (arg(2) == "locinfo") {
            if (n->locinfo.empty() || world.fault_set(n->selector, "locinfo")) return "err 13";
            return wire_join({"ok", n->locinfo});
        }
        return "err 13";
    }
    if (op == "openkey") {
        const Node* n = world.node(num(arg(1)));
        if (!n) return "err 13";
        return n->has_key ? "ok" : "err 46"; // CR_NO_SUCH_REGISTRY_KEY
    }
    if (op == "regvalue") {
        const Node* n = world.node(num(arg(1)));
        if (!n || !n->has_key) return "err 6";
        if (arg(2) != "PortName" || n->port_name.empty() || world.fault_set(n->selector, "portname")) return "err 2";
        return wire_join({"ok", n->port_name});
    }
    if (op == "interfaces") {
        std::string cls = arg(1);
        const char* want = cls == "usb" ? IFACE_USB_DEVICE : cls == "hid" ? IFACE_HID : cls == "disk" ? IFACE_DISK : nullptr;
        if (!want || world.enum_fails(cls)) return "err 13";
        std::vector<std::string> lines;
        for (const Iface& i : world.ifaces())
            if (i.cls == want) {
                const Node* n = world.node(i.node);
                lines.push_back(wire_join({std::to_string(i.node), n ? n->class_guid : "", i.path}));
            }
        return list_reply(lines);
    }
    if (op == "devices") {
        if (arg(1) != "ports" || world.enum_fails("ports")) return "err 13";
        std::vector<std::string> lines;
        for (unsigned id : world.ports_devices()) lines.push_back(wire_join({std::to_string(id), GUID_PORTS}));
        return list_reply(lines);
    }
    if (op == "eject") return world.eject(num(arg(1)));
    if (op == "open") {
        unsigned error = 0;
        Handle* h = world.open(arg(1), num(arg(2)), num(arg(3)), fd, &error);
        if (!h) return "err " + std::to_string(error);
        c.kind = HANDLE;
        c.h = h;
        *pass_fd = h->client_end;
        h->client_end = -1;
        std::string reply = h->com ? "ok com" : "ok hid";
        return h->transfer_faults.empty() ? reply : reply + " " + h->transfer_faults;
    }
    if (op == "defconfig") return world.default_config(arg(1));
    if (op == "setdefconfig") return world.set_default_config(w);
    if (op == "subscribe") {
        c.kind = SUBSCRIBER;
        world.subscribers++;
        return "ok";
    }

    // The control CLI.
    if (op == "plug") return world.plug(w);
    if (op == "unplug") return world.unplug(arg(1));
    if (op == "reboot") return world.reboot(arg(1));
    if (op == "run") return world.run_app(arg(1));
    if (op == "send") return world.send(arg(1), arg(2));
    if (op == "sendhex") {
        std::string bytes;
        if (!wire_unhex(arg(2), bytes)) return "err bad hex";
        return world.send(arg(1), bytes);
    }
    if (op == "received") {
        Board* b = world.board(arg(1));
        if (!b) return "err nothing on socket " + arg(1);
        std::string hex = hex_of(b->received);
        if (arg(2) == "clear") b->received.clear();
        return "ok " + hex;
    }
    if (op == "mode") return world.mode(w);
    if (op == "set") return world.set(w);
    if (op == "fault") return world.fault(w);
    if (op == "tree") return list_reply(world.tree_lines());
    if (op == "transcript") return list_reply(world.transcript());
    if (op == "wait") {
        std::vector<std::string> cond(w.begin() + 1, w.end());
        int timeout = 10000;
        if (!cond.empty() && cond.back().rfind("timeout=", 0) == 0) {
            timeout = std::atoi(cond.back().c_str() + 8);
            cond.pop_back();
        }
        std::string error;
        if (holds(cond, &error)) return "ok";
        if (!error.empty()) return "err " + error;
        c.kind = WAITER;
        c.wait = cond;
        c.deadline = world.now_ms() + timeout;
        return "";
    }
    if (op == "shutdown") {
        stopping = true;
        return "ok";
    }
    return "err unknown request " + op;
}

// Conditions of "wait".
bool Server::holds(const std::vector<std::string>& w, std::string* error)
{
    if (w.empty()) {
        *error = "usage: wait CONDITION [timeout=MS]";
        return false;
    }
    const std::string& what = w[0];
    if (what == "subscribers") return w.size() > 1 && world.subscribers >= std::atoi(w[1].c_str());
    if (what == "transcript") {
        // transcript key=value ...: a line holding every pair; count=N for the N-th such line.
        int need = 1, seen = 0;
        std::vector<std::string> pairs;
        for (size_t i = 1; i < w.size(); i++) {
            if (w[i].rfind("count=", 0) == 0) need = std::atoi(w[i].c_str() + 6);
            else pairs.push_back(w[i]);
        }
        for (const std::string& line : world.transcript()) {
            std::vector<std::string> words = wire_split(line);
            bool all = true;
            for (const std::string& p : pairs) {
                bool found = false;
                for (const std::string& x : words) found = found || x == p;
                all = all && found;
            }
            if (all && ++seen >= need) return true;
        }
        return false;
    }
    if (w.size() < 2) {
        *error = "missing socket";
        return false;
    }
    Board* b = world.board(w[1]);
    if (what == "absent") return !b || !b->present;
    if (!b) return false;
    if (what == "present") return b->present;
    if (what == "bootloader") return b->present && b->bootloader;
    if (what == "app") return b->present && !b->bootloader;
    bool serial_open = false;
    for (Handle* h : b->handles) serial_open = serial_open || h->com || b->hids[(size_t)h->hid].kind == "seremu";
    if (what == "open") return serial_open;
    if (what == "closed") return !serial_open;
    if (what == "received") {
        std::string want;
        if (w.size() < 3 || !wire_unhex(w[2], want)) {
            *error = "usage: wait received SOCKET HEX";
            return false;
        }
        return b->received.find(want) != std::string::npos;
    }
    if (what == "drained") {
        bool empty = b->out_queue.empty() && b->stream_left == 0;
        for (Handle* h : b->handles) empty = empty && h->out_reports.empty();
        return empty;
    }
    *error = "unknown condition " + what;
    return false;
}

void Server::check_waiters()
{
    long long now = world.now_ms();
    for (auto& kv : conns) {
        Conn& c = kv.second;
        if (c.kind != WAITER) continue;
        std::string error;
        if (holds(c.wait, &error)) {
            wire_send(kv.first, "ok");
            c.kind = REQUEST;
        } else if (now >= c.deadline) {
            wire_send(kv.first, "err timeout");
            c.kind = REQUEST;
        }
    }
}

} // namespace

int serve(const std::string& path, const std::string& transcript_path)
{
    int probe = wire_connect(path);
    if (probe >= 0) {
        ::close(probe);
        std::fprintf(stderr, "simpc: a world is already served at %s\n", path.c_str());
        return 1;
    }
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof a.sun_path) {
        std::fprintf(stderr, "simpc: socket path too long\n");
        return 1;
    }
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    unlink(path.c_str());
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0 || bind(listener, (sockaddr*)&a, sizeof a) != 0 || chmod(path.c_str(), 0600) != 0 ||
        listen(listener, 64) != 0) {
        std::fprintf(stderr, "simpc: cannot listen at %s: %s\n", path.c_str(), std::strerror(errno));
        return 1;
    }
    if (pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    int status = 0;
    {
        World world;
        world.set_transcript(transcript_path.empty() ? path + ".transcript" : transcript_path);
        Server server(world);
        if (!server.run(listener)) status = 1;
    }
    ::close(listener);
    unlink(path.c_str());
    return status;
}

} // namespace simpc
