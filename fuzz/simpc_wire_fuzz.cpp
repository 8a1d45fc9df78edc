// The simulated PC's wire: escaping, words, hex and line framing, each read back from what it
// wrote; then the host's world fed the control requests an input's lines make.
//
// Input: lines of words (the wire's own form), any bytes.
#include "check.h"

#include "platform/sim/simpc_host.h"
#include "platform/sim/simpc_wire.h"
#include "sim/simpc/world.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

void check_round_trips(const std::string& bytes)
{
    CHECK(wire_unescape(wire_escape(bytes)) == bytes);
    std::string escaped = wire_escape(bytes);
    CHECK(escaped.find_first_of(" \n\r\t") == std::string::npos && !escaped.empty());

    // Words cut at every line feed of the input, empty ones included, come back as they went.
    std::vector<std::string> words;
    size_t from = 0;
    for (size_t lf; (lf = bytes.find('\n', from)) != std::string::npos; from = lf + 1)
        words.push_back(bytes.substr(from, lf - from));
    words.push_back(bytes.substr(from));
    std::string line = wire_join(words);
    CHECK(line.find('\n') == std::string::npos);
    CHECK(wire_split(line) == words);

    std::string back;
    CHECK(wire_unhex(wire_hex(bytes.data(), bytes.size()), back) && back == bytes);
    if (wire_unhex(bytes, back)) {
        CHECK(back.size() * 2 == bytes.size());
        std::string lower = bytes;
        for (char& c : lower)
            if (c >= 'A' && c <= 'F') c = (char)(c - 'A' + 'a');
        CHECK(wire_hex(back.data(), back.size()) == lower);
    }
}

// A reader's buffer gives back its complete lines, in order, and keeps the unfinished rest.
std::vector<std::string> take_lines(const std::string& bytes)
{
    wire_reader r;
    r.buf = bytes;
    std::vector<std::string> lines;
    std::string line, joined;
    while (wire_take_line(r, line)) {
        CHECK(line.find('\n') == std::string::npos);
        lines.push_back(line);
        joined += line + "\n";
    }
    CHECK(joined + r.buf == bytes && r.buf.find('\n') == std::string::npos);
    return lines;
}

// The programs' side: the input as the host's replies on a stream that then ends. Each reply
// is read whole (a list with its lines), and the reading ends with the stream.
void read_replies(const std::string& bytes)
{
    int pair[2];
    CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
    CHECK(write(pair[1], bytes.data(), bytes.size()) == (ssize_t)bytes.size());
    close(pair[1]);
    wire_reader r;
    r.fd = pair[0];
    simpc_reply reply;
    size_t replies = 0;
    while (simpc_read_reply(r, reply)) {
        CHECK(++replies <= bytes.size());
        CHECK(reply.ok || reply.lines.empty());
        if (!reply.ok) continue;
        long n = reply.words.empty() ? 0 : std::atol(reply.words[0].c_str());
        // Only a list reply has lines, as many as it says.
        CHECK(reply.lines.empty() || (long)reply.lines.size() == n);
    }
    close(pair[0]);
}

bool is_reply(const std::string& reply)
{
    return reply.compare(0, 2, "ok") == 0 || reply.compare(0, 3, "err") == 0;
}

// The control requests of the host, as it serves them, on a world of its own.
void serve_requests(const std::vector<std::string>& lines)
{
    simpc::World world;
    int notices = 0;
    world.notify = [&notices](int, int, const std::string&, const std::string&) { ++notices; };
    simpc::Handle* handle = nullptr;  // once a device is open, the connection speaks to it
    for (size_t i = 0; i < lines.size() && i < 24; ++i) {
        std::vector<std::string> w = wire_split(lines[i]);
        if (w.empty()) continue;
        auto arg = [&](size_t k) { return k < w.size() ? w[k] : std::string(); };
        auto num = [&](size_t k) { return (unsigned)std::strtoul(arg(k).c_str(), nullptr, 0); };
        const std::string& op = w[0];
        std::string reply;
        if (handle) {
            std::string answer = world.handle_request(handle, w);
            CHECK(is_reply(answer) && (answer.compare(0, 2, "ok") != 0 || answer.find('\n') == std::string::npos));
            continue;
        }
        if (op == "open") {
            // "open @k" opens the k-th listed interface, as a program does after listing them.
            std::string name = arg(1);
            const std::vector<simpc::Iface>& ifaces = world.ifaces();
            if (name.size() > 1 && name[0] == '@' && !ifaces.empty())
                name = ifaces[std::strtoul(name.c_str() + 1, nullptr, 10) % ifaces.size()].path;
            unsigned error = 0;
            handle = world.open(name, num(2), num(3), -1, &error);
            if (handle && handle->client_end >= 0) {
                close(handle->client_end);  // the program's end, which the host would pass on
                handle->client_end = -1;
            }
            CHECK(handle || error != 0);
            continue;
        }
        if (op == "plug") reply = world.plug(w);
        else if (op == "unplug") reply = world.unplug(arg(1));
        else if (op == "reboot") reply = world.reboot(arg(1));
        else if (op == "run") reply = world.run_app(arg(1));
        else if (op == "send") reply = world.send(arg(1), arg(2));
        else if (op == "mode") reply = world.mode(w);
        else if (op == "set") reply = world.set(w);
        else if (op == "fault") reply = world.fault(w);
        else if (op == "setdefconfig") reply = world.set_default_config(w);
        else if (op == "defconfig") reply = world.default_config(arg(1));
        else continue;
        // The host sends an error in the wire's form; an answer is one line as it stands.
        CHECK(is_reply(reply));
        if (reply.compare(0, 2, "ok") == 0) CHECK(reply.find('\n') == std::string::npos);
    }
    world.run_timers();
    if (handle) world.close(handle);
    // What the world shows a program stays in the wire's form: one line per entry.
    for (const std::string& l : world.tree_lines()) CHECK(l.find('\n') == std::string::npos);
    for (const std::string& l : world.transcript()) CHECK(l.find('\n') == std::string::npos);
    for (const simpc::Iface& i : world.ifaces()) CHECK(world.node(i.node) != nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string bytes((const char*)data, size);
    check_round_trips(bytes);
    serve_requests(take_lines(bytes));
    if (bytes.size() <= 65536) read_replies(bytes);
    return 0;
}
