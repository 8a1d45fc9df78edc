// The boards' firmware on the simulated PC: what they send (text, echoes, streams) and what
// they do with what they receive, over their COM and HID channels.
#include "world.h"
#include "world_util.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/sim/simpc_wire.h"

namespace simpc {

std::string World::send(const std::string& socket, const std::string& bytes)
{
    Board* b = board(socket);
    if (!b || b->hub) return "err no board on socket " + socket;
    board_output(b, bytes);
    return "ok";
}

std::string World::mode(const std::vector<std::string>& args)
{
    // mode SOCKET silent|echo|print TEXT [every=MS]|stream N
    if (args.size() < 3) return "err usage: mode SOCKET silent|echo|print TEXT [every=MS]|stream N";
    Board* b = board(args[1]);
    if (!b || b->hub) return "err no board on socket " + args[1];
    const std::string& m = args[2];
    if (m == "silent" || m == "echo") {
        b->mode = m;
        b->print_text.clear();
        b->stream_bytes = 0;
    } else if (m == "print" && args.size() >= 4) {
        b->print_text = args[3];
        b->print_every_ms = 0;
        auto o = options(args, 4);
        if (o.count("every")) b->print_every_ms = std::atoi(o["every"].c_str());
        if (!b->handles.empty()) on_channel_open(b);
    } else if (m == "stream" && args.size() >= 4) {
        long long n = 0;
        if (!parse_num(args[3], &n) || n < 0) return "err bad count";
        b->stream_bytes = n;
        if (!b->handles.empty()) {
            b->stream_left = n;
            b->stream_pos = 0;
            refill_stream(b);
        }
    } else {
        return "err unknown mode " + m;
    }
    return "ok";
}

void World::on_channel_open(Board* b)
{
    if (!b->print_text.empty()) {
        board_output(b, b->print_text);
        if (b->print_every_ms > 0) {
            int gen = b->generation;
            std::function<void()> tick;
            auto again = std::make_shared<std::function<void()>>();
            *again = [this, b, gen, again] {
                if (b->generation != gen || b->handles.empty() || b->print_every_ms <= 0 || b->print_text.empty()) return;
                board_output(b, b->print_text);
                after(b->print_every_ms, *again, b);
            };
            after(b->print_every_ms, *again, b);
        }
    }
    if (b->stream_bytes > 0) {
        b->stream_left = b->stream_bytes;
        b->stream_pos = 0;
        refill_stream(b);
    }
}

void World::refill_stream(Board* b)
{
    // Stream bytes are 'A'..'Z' repeating, counted from the start of each stream.
    size_t queued = b->out_queue.size();
    for (Handle* h : b->handles)
        if (!h->com) queued = std::max(queued, h->out_reports.size() * 64);
    if (queued >= 65536 || b->stream_left <= 0) return;
    long long n = std::min<long long>(b->stream_left, 65536);
    std::string chunk((size_t)n, 'A');
    for (long long i = 0; i < n; i++) chunk[(size_t)i] = (char)('A' + (b->stream_pos + i) % 26);
    b->stream_pos += n;
    b->stream_left -= n;
    board_output(b, chunk);
}

void World::board_output(Board* b, const std::string& bytes)
{
    if (b->com_node && b->pty_master >= 0) {
        bool open = false;
        for (Handle* h : b->handles) open = open || h->com;
        if (open) {
            b->out_queue += bytes;
            com_writable(b);
        }
        return;
    }
    for (Handle* h : b->handles) {
        if (h->com || b->hids[(size_t)h->hid].kind != "seremu") continue;
        for (size_t i = 0; i < bytes.size(); i += 64) {
            std::string report(65, '\0');
            std::string part = bytes.substr(i, 64);
            std::memcpy(&report[1], part.data(), part.size());
            h->out_reports.push_back(report);
        }
        hid_writable(h);
    }
}

void World::board_input(Board* b, const std::string& bytes)
{
    b->received += bytes;
    if (b->mode == "echo") board_output(b, bytes);
}

void World::com_readable(Board* b)
{
    char buf[4096];
    for (;;) {
        ssize_t n = read(b->pty_master, buf, sizeof buf);
        if (n <= 0) return;
        bool open = false;
        for (Handle* h : b->handles) open = open || h->com;
        if (open) board_input(b, std::string(buf, (size_t)n));
    }
}

void World::com_writable(Board* b)
{
    while (!b->out_queue.empty() && b->pty_master >= 0) {
        ssize_t n = write(b->pty_master, b->out_queue.data(), std::min<size_t>(b->out_queue.size(), 4096));
        if (n <= 0) break;
        b->out_queue.erase(0, (size_t)n);
        if (b->out_queue.size() < 4096) refill_stream(b);
    }
}

void World::hid_readable(Handle* h)
{
    char buf[2048];
    for (;;) {
        if (h->peer < 0 || !h->board) return;
        ssize_t n = recv(h->peer, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) return;
        Board* b = h->board;
        std::string report(buf, (size_t)n);
        note("output", fmt("at=%s name=%s bytes=%s", b->socket.c_str(), wire_escape(h->name).c_str(), hex_of(report).c_str()));
        const HidPart& part = b->hids[(size_t)h->hid];
        if (part.kind == "seremu") {
            std::string data = report.size() > 1 ? report.substr(1) : "";
            while (!data.empty() && data.back() == '\0') data.pop_back();
            board_input(b, data);
        } else if (part.kind == "bootloader") {
            bootloader_report(b, report);
        }
    }
}

void World::bootloader_report(Board* b, const std::string& report)
{
    // A block whose address bytes are all ones ends programming: the board starts its
    // application. Every other block is programmed and counted.
    if (report.size() >= 4 && (unsigned char)report[1] == 0xFF && (unsigned char)report[2] == 0xFF &&
        (unsigned char)report[3] == 0xFF) {
        note("programmed", "at=" + b->socket);
        run_app(b->socket);
    }
}

void World::hid_writable(Handle* h)
{
    while (h->peer >= 0 && !h->out_reports.empty()) {
        const std::string& r = h->out_reports.front();
        ssize_t n = ::send(h->peer, r.data(), r.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) break;
        h->out_reports.erase(h->out_reports.begin());
        if (h->board && h->out_reports.size() < 64) refill_stream(h->board);
    }
}

} // namespace simpc
