// The host's event loop: requests of the programs' platform layer and of the control CLI,
// handle connections, notification subscribers, waits, and the boards' channels.
#include "server.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <set>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <unordered_map>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/sim/simpc_wire.h"
#include "world.h"

namespace simpc {

namespace {

// Bounds on what one client may cost the others.
// The longest request line taken; a client whose line grows past it is dropped.
constexpr size_t REQUEST_LINE_MAX = 1 << 20;
// Output that waits for a client which takes none of it for this long drops the client.
constexpr long long CLIENT_DRAIN_MS = 5000;
// While this much output waits for a client, its further requests are left unread.
constexpr size_t CLIENT_BACKLOG_MAX = 1 << 20;
// Per wake-up and client: bytes read and requests answered, so that one busy client cannot
// hold the others up.
constexpr size_t READ_CHUNK = 65536;
// A client with more whole lines than this in its buffer is put in runnable and goes on in the
// next turn.
constexpr int LINES_PER_TURN = 64;
// A listener that cannot accept (no descriptors left) rests this long instead of spinning.
constexpr int ACCEPT_REST_MS = 100;

// How a connection's lines are treated. A connection starts as REQUEST, becomes HANDLE for good
// after a successful open, and is WAITER while a "wait" is unanswered, after which it is REQUEST
// again.
enum Kind { REQUEST, HANDLE, SUBSCRIBER, WAITER };

// Bytes on their way to a client; a descriptor goes with the first of them.
struct Outgoing {
    // One reply or notification including its final newline; off counts the bytes already sent.
    std::string data;
    size_t off = 0;
    // Owned by this entry until it is sent or the connection is dropped; -1 when there is none.
    int fd = -1;
};

// State of one client, kept in conns under its socket's number. Failures only set dead; the entry
// is removed at the end of the turn, so references held further up the call chain stay valid until
// then.
struct Conn {
    wire_reader r;
    uint64_t tag = 0;
    Kind kind = REQUEST;
    // Set by a successful open and given back through World::close when the connection is dropped.
    Handle* h = nullptr;
    // The words of the pending condition, without its timeout, tested again in each turn until
    // deadline.
    std::vector<std::string> wait;
    long long deadline = 0;
    std::deque<Outgoing> out;
    // Sum of the unsent bytes in out; it must follow each push and each partial send, because
    // reading is paused on it.
    size_t out_bytes = 0;
    long long stalled_since = 0; // when output last waited without the client taking any
    unsigned events = 0;         // what the poll set watches for
    bool dead = false;
};

// What a poll tag stands for.
enum TargetKind { T_SIGNAL, T_LISTENER, T_CONN, T_COM, T_HID };
// Events carry a tag and not a descriptor, since descriptor numbers are reused and tags are not.
// An event whose tag has been removed finds no target and is ignored.
struct Target {
    TargetKind kind;
    int fd;
    Board* b = nullptr;
    Handle* h = nullptr;
};

// Global because a signal handler gets no context argument. The loop polls the reading end.
int signal_pipe[2] = {-1, -1};

// Does nothing but write, which is allowed in a signal handler. The pipe is non-blocking, so a
// full one cannot hang the handler.
void on_signal(int)
{
    char c = 1;
    ssize_t n = write(signal_pipe[1], &c, 1);
    (void)n;
}

// Two lines give "list 2", then each on its own line. The count tells the client how many to read,
// and queue adds the last newline.
std::string list_reply(const std::vector<std::string>& lines)
{
    std::string out = "list " + std::to_string(lines.size());
    for (const std::string& l : lines) out += "\n" + l;
    return out;
}

// Base 0 takes decimal, 0x and octal forms; a missing or non-numeric word becomes 0.
unsigned num(const std::string& s) { return (unsigned)std::strtoul(s.c_str(), nullptr, 0); }

// Event loop between client sockets and the World. Client input goes through read_conn,
// serve_lines and dispatch, and replies go out through queue and flush; board channels are passed
// straight to the World. The World must outlive the server, because dropping a connection closes
// its handle there.
class Server {
public:
    Server(World& w) : world(w) {}
    ~Server()
    {
        // Programs still connected at the end lose their handles here.
        while (!conns.empty()) drop(conns.begin()->first);
        if (ep >= 0) ::close(ep);
    }
    bool run(int listener);

private:
    World& world;
    int ep = -1;
    // A std::map keeps references to a Conn valid while other connections come and go.
    std::map<int, Conn> conns;
    std::unordered_map<uint64_t, Target> targets;
    uint64_t next_tag = 1;
    std::map<int, uint64_t> channels; // channel descriptor -> its tag
    // Sets of client descriptors: those that get notifications, those with a pending "wait", those
    // with unsent output, and those with buffered lines to serve without new input. drop must
    // clear a descriptor from each, or a later client with the same number would inherit the
    // state.
    std::set<int> subscribers, waiters, stalled, runnable;
    int listener_fd = -1;
    // Zero while the listener is being polled, otherwise the time at which it is polled again.
    long long listener_rests_until = 0;
    bool stopping = false;

    uint64_t watch(const Target& t, unsigned events);
    void unwatch(uint64_t tag);
    void watch_channels();
    void accept_conns();
    void read_conn(int fd);
    void serve_lines(int fd);
    void queue(int fd, const std::string& line, int pass_fd = -1);
    void flush(Conn& c, long long now);
    void update_events(Conn& c);
    void drop(int fd);
    int next_timeout();
    std::string dispatch(int fd, Conn& c, const std::vector<std::string>& w, int* pass_fd);
    bool holds(const std::vector<std::string>& w, std::string* error);
    void check_waiters();
    void check_stalls();
};

// Registers a descriptor under a fresh tag. If the number is still in the poll set, the entry is
// changed to the new tag, so its events no longer lead to the old target.
uint64_t Server::watch(const Target& t, unsigned events)
{
    uint64_t tag = next_tag++;
    targets[tag] = t;
    epoll_event e{};
    e.events = events;
    e.data.u64 = tag;
    if (epoll_ctl(ep, EPOLL_CTL_ADD, t.fd, &e) != 0 && errno == EEXIST) epoll_ctl(ep, EPOLL_CTL_MOD, t.fd, &e);
    return tag;
}

// Forgets a tag. If a closed channel's number now belongs to a client, EPOLL_CTL_DEL would silence
// that client, so it is skipped.
void Server::unwatch(uint64_t tag)
{
    auto it = targets.find(tag);
    if (it == targets.end()) return;
    // A closed descriptor has left the set by itself, and its number may be another's by now.
    bool reused = it->second.kind == T_CONN ? false : conns.count(it->second.fd) > 0;
    if (!reused) epoll_ctl(ep, EPOLL_CTL_DEL, it->second.fd, nullptr);
    targets.erase(it);
}

// The boards' channels (COM masters, HID report sockets) in the poll set, brought up to date
// when the world has opened or closed one. They are edge-triggered: the boards' read and write
// functions go on until the channel would block.
void Server::watch_channels()
{
    world.channels_changed = false;
    std::map<int, Target> want;
    for (Board* b : world.boards()) {
        if (b->present && b->pty_master >= 0) want[b->pty_master] = Target{T_COM, b->pty_master, b, nullptr};
        for (Handle* h : b->handles)
            if (h->peer >= 0) want[h->peer] = Target{T_HID, h->peer, b, h};
    }
    // A channel is kept only if number, kind, board and handle all agree. The same number with
    // another handle behind it is a new channel and must get a new tag.
    for (auto it = channels.begin(); it != channels.end();) {
        auto w = want.find(it->first);
        const Target& had = targets[it->second];
        if (w != want.end() && w->second.kind == had.kind && w->second.b == had.b && w->second.h == had.h) {
            want.erase(w);
            ++it;
            continue;
        }
        unwatch(it->second);
        it = channels.erase(it);
    }
    // Adding a descriptor reports readiness that is already there, so data that came before this
    // point still causes an event despite the edge trigger.
    for (auto& kv : want) channels[kv.first] = watch(kv.second, EPOLLIN | EPOLLOUT | EPOLLET);
}

// Takes turns until a signal or "shutdown": board channels first, then clients, timers, waits,
// stalls and removal of dead connections. Returns false if the poll set cannot be made or polling
// fails.
bool Server::run(int listener)
{
    ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) return false;
    listener_fd = listener;
    watch(Target{T_SIGNAL, signal_pipe[0]}, EPOLLIN);
    uint64_t listener_tag = watch(Target{T_LISTENER, listener}, EPOLLIN);
    // queue only marks a failing client dead and leaves subscribers alone, so the set can be
    // walked while sending.
    world.notify = [this](int event, int devtype, const std::string& guid, const std::string& name) {
        std::string line = wire_join({"notify", std::to_string(event), std::to_string(devtype), guid, name});
        for (int fd : subscribers) queue(fd, line);
    };
    while (!stopping) {
        if (world.channels_changed) watch_channels();
        // The rest after a failed accept is over, so the listener gets its event mask and tag
        // back.
        if (listener_rests_until && world.now_ms() >= listener_rests_until) {
            listener_rests_until = 0;
            epoll_event e{};
            e.events = EPOLLIN;
            e.data.u64 = listener_tag;
            epoll_ctl(ep, EPOLL_CTL_MOD, listener, &e);
        }
        epoll_event evs[256];
        int n = epoll_wait(ep, evs, 256, next_timeout());
        if (n < 0 && errno != EINTR) return false;
        // Client events are put aside until the batch's board channels are done, so a request such
        // as "received" sees what programs had already written.
        std::vector<std::pair<int, unsigned>> ready; // connection, events
        bool accepting = false;
        for (int i = 0; i < n; i++) {
            auto it = targets.find(evs[i].data.u64);
            if (it == targets.end()) continue;
            const Target& t = it->second;
            unsigned ev = evs[i].events;
            if (t.kind == T_SIGNAL) stopping = true;
            else if (t.kind == T_LISTENER) accepting = true;
            else if (t.kind == T_CONN) ready.push_back({t.fd, ev});
            else if (t.kind == T_COM) {
                // The target dates from the last refresh. The board may have been unplugged or
                // have another pty since then.
                if (!t.b->present || t.b->pty_master != t.fd) continue;
                if (ev & EPOLLIN) world.com_readable(t.b);
                if (ev & EPOLLOUT) world.com_writable(t.b);
            } else {
                Handle* h = t.h;
                if (h->peer != t.fd) continue;
                if (ev & EPOLLIN) world.hid_readable(h);
                if (ev & EPOLLOUT) world.hid_writable(h);
                // The program closed its end. Reports still in the socket were read just above;
                // the handle itself stays until its request connection closes. peer is tested
                // again because the calls above may have changed it.
                if ((ev & (EPOLLHUP | EPOLLERR)) && h->peer >= 0) {
                    ::close(h->peer);
                    h->peer = -1;
                    world.channels_changed = true;
                }
            }
        }
        if (stopping) break;
        long long now = world.now_ms();
        for (auto& r : ready) {
            auto it = conns.find(r.first);
            if (it == conns.end() || it->second.dead) continue;
            // Sending comes before reading, so room made in the backlog counts when this client's
            // requests are served.
            if (r.second & EPOLLOUT) flush(it->second, now);
            if (r.second & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP)) read_conn(r.first);
        }
        // Taken out as a whole: clients that become runnable while these are served wait for the
        // next turn, which then starts without sleeping.
        std::set<int> turn;
        turn.swap(runnable);
        for (int fd : turn) serve_lines(fd);
        if (accepting) accept_conns();
        // Timers run before the waits are checked, so a condition that a timer fulfils is answered
        // in the same turn.
        world.run_timers();
        check_waiters();
        check_stalls();
        // Collected first, because drop erases from the map being walked.
        std::vector<int> dead;
        for (auto& kv : conns)
            if (kv.second.dead) dead.push_back(kv.first);
        for (int fd : dead) drop(fd);
    }
    // The last replies (the "ok" of a shutdown) go out before the host ends.
    long long now = world.now_ms();
    // One attempt without blocking for each client; what it does not take now is discarded with
    // the connection.
    for (auto& kv : conns) flush(kv.second, now);
    return true;
}

// Milliseconds the poll may sleep: 0 if lines are ready to serve, -1 if nothing is scheduled,
// otherwise the time to the nearest event. A timer due in 300 ms and a wait ending in 120 ms give
// 120; a moment already past gives 0.
int Server::next_timeout()
{
    if (!runnable.empty()) return 0;
    long long now = world.now_ms();
    long long first = -1;
    auto consider = [&](long long at) {
        long long left = std::max<long long>(0, at - now);
        first = first < 0 ? left : std::min(first, left);
    };
    int t = world.next_timer_ms();
    if (t >= 0) consider(now + t);
    for (int fd : waiters) consider(conns[fd].deadline);
    // check_stalls wants strictly more than the limit. For output stalled since 1000, waking at
    // 6000 would find exactly 5000 and do nothing; 6001 is the first useful moment.
    for (int fd : stalled) consider(conns[fd].stalled_since + CLIENT_DRAIN_MS + 1);
    if (listener_rests_until) consider(listener_rests_until);
    // The cap of a minute also keeps the value within int; waking early only means one more look.
    return first < 0 ? -1 : (int)std::min<long long>(first, 60000);
}

// Takes at most 64 clients per turn. The listener is level-triggered, so those left over raise the
// event again.
void Server::accept_conns()
{
    for (int i = 0; i < 64; i++) {
        int fd = accept4(listener_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            // The refused client stays pending and would wake the loop at once, so the listener's
            // event mask is emptied for a while.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                epoll_event e{};
                e.data.u64 = 0;
                // EPOLL_CTL_MOD replaces the tag along with the mask, so the listener's tag has to
                // be given again.
                for (auto& kv : targets)
                    if (kv.second.kind == T_LISTENER) e.data.u64 = kv.first;
                epoll_ctl(ep, EPOLL_CTL_MOD, listener_fd, &e);
                listener_rests_until = world.now_ms() + ACCEPT_REST_MS;
            }
            return;
        }
        Conn& c = conns[fd];
        c.r.fd = fd;
        c.events = EPOLLIN | EPOLLRDHUP;
        c.tag = watch(Target{T_CONN, fd}, c.events);
    }
}

// Reads one chunk and serves what it completes. On end of input the lines already received still
// get their turn before the connection is marked dead.
void Server::read_conn(int fd)
{
    Conn& c = conns[fd];
    // The buffer is already past its limit; nothing is added until serve_lines has taken lines out
    // of it.
    if (c.r.buf.size() > REQUEST_LINE_MAX) return;
    bool alive = wire_fill(c.r, READ_CHUNK);
    if (c.r.passed_fd >= 0) {
        // Descriptors are the host's to hand out, never to take.
        ::close(c.r.passed_fd);
        c.r.passed_fd = -1;
    }
    serve_lines(fd);
    auto it = conns.find(fd);
    if (it == conns.end()) return;
    if (!alive) it->second.dead = true;
    else update_events(it->second);
}

// Answers buffered lines until none is complete, the turn's share is used up, or the client has to
// wait. Lines left over stay in the buffer in order.
void Server::serve_lines(int fd)
{
    std::string line;
    for (int n = 0; !stopping; n++) {
        // Looked up again on each pass, because sending the previous reply may have marked the
        // connection dead.
        auto it = conns.find(fd);
        if (it == conns.end() || it->second.dead) return;
        Conn& c = it->second;
        // Both cases hold later requests back. check_waiters makes a waiter runnable again, and
        // flush does so once all the output is gone.
        if (c.kind == WAITER || c.out_bytes >= CLIENT_BACKLOG_MAX) break;
        if (n == LINES_PER_TURN) {
            if (c.r.buf.find('\n') != std::string::npos) runnable.insert(fd);
            break;
        }
        if (!wire_take_line(c.r, line)) {
            if (c.r.buf.size() > REQUEST_LINE_MAX) c.dead = true; // a line without end
            break;
        }
        std::vector<std::string> w = wire_split(line);
        if (w.empty()) continue;
        int pass_fd = -1;
        std::string reply = dispatch(fd, c, w, &pass_fd);
        // A reply that echoes a client's word (an unknown option, a socket) goes out in the
        // wire's form, as one line; a list is made of such lines already.
        if (reply.compare(0, 5, "list ") != 0) reply = wire_join(wire_split(reply));
        // An empty reply means the answer comes later, as for a pending "wait".
        if (!reply.empty()) queue(fd, reply, pass_fd);
        else if (pass_fd >= 0) ::close(pass_fd);
    }
    auto it = conns.find(fd);
    if (it != conns.end()) update_events(it->second);
}

// Takes over pass_fd in every case: it is sent, closed with the connection, or closed here if the
// client has gone. Sending is tried at once, so short replies need no extra turn.
void Server::queue(int fd, const std::string& line, int pass_fd)
{
    auto it = conns.find(fd);
    if (it == conns.end() || it->second.dead) {
        if (pass_fd >= 0) ::close(pass_fd);
        return;
    }
    Conn& c = it->second;
    Outgoing o;
    o.data = line + "\n";
    o.fd = pass_fd;
    c.out_bytes += o.data.size();
    c.out.push_back(std::move(o));
    long long now = world.now_ms();
    // Started only if no output was waiting already. Otherwise each new notification would give a
    // client that reads nothing more time.
    if (!c.stalled_since) c.stalled_since = now;
    flush(c, now);
    update_events(c);
}

// Sends as much as the socket takes without blocking. An error other than EAGAIN or EINTR marks
// the connection dead, and what is left waits for EPOLLOUT.
void Server::flush(Conn& c, long long now)
{
    while (!c.out.empty() && !c.dead) {
        Outgoing& o = c.out.front();
        iovec iov{(void*)(o.data.data() + o.off), o.data.size() - o.off};
        msghdr m{};
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(int))];
        // The descriptor travels as SCM_RIGHTS with the first bytes of its line, so the client
        // receives it along with the reply.
        if (o.fd >= 0) {
            m.msg_control = ctrl;
            m.msg_controllen = sizeof ctrl;
            cmsghdr* cm = CMSG_FIRSTHDR(&m);
            cm->cmsg_level = SOL_SOCKET;
            cm->cmsg_type = SCM_RIGHTS;
            cm->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(cm), &o.fd, sizeof(int));
        }
        // MSG_NOSIGNAL turns a vanished client into an error return here and not a SIGPIPE.
        ssize_t n = sendmsg(c.r.fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN) c.dead = true;
            break;
        }
        // The kernel has given the receiver its own reference, so the host's copy can go. Setting
        // -1 keeps a partly sent line from passing the descriptor twice.
        if (o.fd >= 0) {
            ::close(o.fd);
            o.fd = -1;
        }
        // If 1000 of 4000 bytes went out, off is 1000 and the next pass offers the other 3000.
        o.off += (size_t)n;
        c.out_bytes -= (size_t)n;
        // Any progress restarts the drain time, so a slow client is kept and only one that takes
        // nothing is dropped.
        c.stalled_since = now;
        if (o.off == o.data.size()) c.out.pop_front();
    }
    if (c.out.empty()) {
        c.stalled_since = 0;
        stalled.erase(c.r.fd);
        // Requests held back while the replies waited can go on.
        if (c.r.buf.find('\n') != std::string::npos) runnable.insert(c.r.fd);
    } else {
        stalled.insert(c.r.fd);
    }
    update_events(c);
}

// Brings the watched events in line with the buffers. Input is left unread while too much output
// waits or the input buffer is over its limit. EPOLLOUT is asked for only with output pending,
// since an idle socket is nearly always writable and would keep waking the loop.
void Server::update_events(Conn& c)
{
    if (c.dead) return;
    unsigned want = EPOLLRDHUP;
    if (c.out_bytes < CLIENT_BACKLOG_MAX && c.r.buf.size() <= REQUEST_LINE_MAX) want |= EPOLLIN;
    if (!c.out.empty()) want |= EPOLLOUT;
    if (want == c.events) return;
    c.events = want;
    epoll_event e{};
    e.events = want;
    e.data.u64 = c.tag;
    epoll_ctl(ep, EPOLL_CTL_MOD, c.r.fd, &e);
}

// Only marks connections dead, as dropping them here would change the set being walked.
void Server::check_stalls()
{
    long long now = world.now_ms();
    for (int fd : stalled) {
        Conn& c = conns[fd];
        if (c.stalled_since && now - c.stalled_since > CLIENT_DRAIN_MS) c.dead = true;
    }
}

// Removes a client completely. The entry leaves conns before unwatch, and the socket is closed
// last, so its number cannot be given to another client while anything still refers to it.
void Server::drop(int fd)
{
    auto it = conns.find(fd);
    if (it == conns.end()) return;
    Conn& c = it->second;
    if (c.h) world.close(c.h);
    c.h = nullptr;
    if (subscribers.erase(fd)) world.subscribers--;
    // Descriptors that were queued but never sent still belong to the host.
    for (Outgoing& o : c.out)
        if (o.fd >= 0) ::close(o.fd);
    waiters.erase(fd);
    stalled.erase(fd);
    runnable.erase(fd);
    uint64_t tag = c.tag;
    conns.erase(it);
    unwatch(tag);
    ::close(fd);
}

// Carries out one request and returns its reply: one line, a "list" block, or an empty string when
// the answer comes later. A descriptor put in pass_fd becomes the caller's to send or close. Once
// a connection has opened a handle, all its lines go to that handle, and it closes the handle by
// disconnecting.
std::string Server::dispatch(int fd, Conn& c, const std::vector<std::string>& w, int* pass_fd)
{
    const std::string& op = w[0];
    auto arg = [&](size_t i) { return i < w.size() ? w[i] : std::string(); };
    if (c.kind == HANDLE) return wire_join(wire_split(world.handle_request(c.h, w)));

    // Requests of the platform layer.
    if (op == "hidden") return wire_join({"ok", world.hidden()});
    // A duplicate is passed, because the copy is closed after sending and the World keeps using
    // its own.
    if (op == "generation") {
        *pass_fd = world.generation_fd() >= 0 ? fcntl(world.generation_fd(), F_DUPFD_CLOEXEC, 0) : -1;
        return *pass_fd >= 0 ? "ok" : "err 1";
    }
    if (op == "parent" || op == "child" || op == "sibling") {
        const Node* n = world.node(num(arg(1)));
        if (!n) return "err 13";
        // A stubbed tree call that claims success and leaves its answer as the caller set it.
        if (world.tree_stubbed(n->selector, op)) return "ok " + std::to_string(n->id);
        if (op == "parent") return n->parent ? "ok " + std::to_string(n->parent) : "err 13";
        if (op == "child") return n->children.empty() ? "err 13" : "ok " + std::to_string(n->children[0]);
        const Node* p = world.node(n->parent);
        if (!p) return "err 13";
        // The sibling is the next entry in the parent's list: with children 4, 7 and 9, the answer
        // for 7 is 9, and 9 has none. Stopping one short keeps i + 1 in range.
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
            // A missing property and a scripted fault give the same answer, so the client cannot
            // tell them apart; the other properties follow the same pattern.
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
                // The node's class is only extra information here: if the node is not found, the
                // interface is still listed with an empty class.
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
        // From here on the handle lives as long as this connection.
        c.kind = HANDLE;
        c.h = h;
        *pass_fd = h->client_end;
        // The descriptor now belongs to the reply; clearing the field leaves a single owner.
        h->client_end = -1;
        std::string reply = h->com ? "ok com" : "ok hid";
        return h->transfer_faults.empty() ? reply : reply + " " + h->transfer_faults;
    }
    if (op == "defconfig") return world.default_config(arg(1));
    if (op == "setdefconfig") return world.set_default_config(w);
    if (op == "subscribe") {
        // Repeating the request is harmless: the set and the World's count change only the first
        // time.
        if (c.kind != SUBSCRIBER) {
            c.kind = SUBSCRIBER;
            subscribers.insert(fd);
            world.subscribers++;
        }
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
        // The text is made before the clear, so "clear" returns exactly the bytes it removes.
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
        // Ten seconds unless the last word is timeout=MS; anywhere else that word is taken as part
        // of the condition.
        int timeout = 10000;
        if (!cond.empty() && cond.back().rfind("timeout=", 0) == 0) {
            timeout = std::atoi(cond.back().c_str() + 8);
            cond.pop_back();
        }
        std::string error;
        // A condition that already holds is answered at once, and a malformed one is refused at
        // once. Only a valid one that does not hold yet turns the connection into a waiter.
        if (holds(cond, &error)) return "ok";
        if (!error.empty()) return "err " + error;
        c.kind = WAITER;
        c.wait = cond;
        c.deadline = world.now_ms() + timeout;
        waiters.insert(fd);
        return "";
    }
    if (op == "shutdown") {
        // Stops the reading of further lines, but this reply is still queued and run sends it on
        // its way out.
        stopping = true;
        return "ok";
    }
    return "err unknown request " + op;
}

// Conditions of "wait".
bool Server::holds(const std::vector<std::string>& w, std::string* error)
{
    // A false result with error set means a malformed condition; without it, the condition just
    // does not hold yet.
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
        // The whole transcript is searched, so lines written before the wait count too. Pairs must
        // equal whole words: "share=3" does not match "share=32". With count=2 the second matching
        // line fulfils the wait.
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
    // Tested before the null check below, because a socket with no board counts as absent while
    // the other conditions need a board.
    if (what == "absent") return !b || !b->present;
    if (!b) return false;
    if (what == "present") return b->present;
    if (what == "bootloader") return b->present && b->bootloader;
    if (what == "app") return b->present && !b->bootloader;
    // The same test World::close uses: a COM or seremu handle counts as open, other HID handles do
    // not.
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
        // Drained means nothing queued or left to stream on the board and no report waiting in one
        // of its handles.
        bool empty = b->out_queue.empty() && b->stream_left == 0;
        for (Handle* h : b->handles) empty = empty && h->out_reports.empty();
        return empty;
    }
    *error = "unknown condition " + what;
    return false;
}

// Answers waits that are fulfilled or out of time. The condition is tested before the deadline, so
// one that comes true in the last turn still gives "ok". The set is copied because answered
// entries are erased on the way.
void Server::check_waiters()
{
    long long now = world.now_ms();
    std::vector<int> fds(waiters.begin(), waiters.end());
    for (int fd : fds) {
        Conn& c = conns[fd];
        std::string error;
        const char* answer = holds(c.wait, &error) ? "ok" : now >= c.deadline ? "err timeout" : nullptr;
        if (!answer) continue;
        waiters.erase(fd);
        c.kind = REQUEST;
        queue(fd, answer);
        // Requests sent after the "wait" may already be in the buffer, and no new input would
        // announce them.
        runnable.insert(fd);
    }
}

} // namespace

// Sets up the socket, signals and limits, runs the loop, and removes the socket file at the end.
// Returns 0 after a normal stop and 1 on failure.
int serve(const std::string& path, const std::string& transcript_path)
{
    // A successful connection means a live host. If it fails, a socket file at the path is taken
    // as left over and removed below, since bind refuses an existing name.
    int probe = wire_connect(path);
    if (probe >= 0) {
        ::close(probe);
        std::fprintf(stderr, "simpc: a world is already served at %s\n", path.c_str());
        return 1;
    }
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // A length equal to the array's size is refused too, as the closing null byte needs a place.
    if (path.size() >= sizeof a.sun_path) {
        std::fprintf(stderr, "simpc: socket path too long\n");
        return 1;
    }
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    unlink(path.c_str());
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // The mode is narrowed before listen, and until listen no client can connect, so only the
    // owner's processes get in.
    if (listener < 0 || bind(listener, (sockaddr*)&a, sizeof a) != 0 || chmod(path.c_str(), 0600) != 0 ||
        listen(listener, 64) != 0) {
        std::fprintf(stderr, "simpc: cannot listen at %s: %s\n", path.c_str(), std::strerror(errno));
        return 1;
    }
    // The pipe must exist before the handlers are installed, because they write to it.
    if (pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    // Every board's COM port holds two descriptors and every client one.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    int status = 0;
    {
        // Declared before the server and therefore destroyed after it: the server's destructor
        // still closes handles through the World.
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
