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
            after(b->print_every_ms, [this, b, gen] { print_tick(b, gen); }, b);
        }
    }
    if (b->stream_bytes > 0) {
        b->stream_left = b->stream_bytes;
        b->stream_pos = 0;
        refill_stream(b);
    }
}

// The next print of a board in print mode, while its channel stays open in this enumeration.
void World::print_tick(Board* b, int gen)
{
    if (b->generation != gen || b->handles.empty() || b->print_every_ms <= 0 || b->print_text.empty()) return;
    board_output(b, b->print_text);
    after(b->print_every_ms, [this, b, gen] { print_tick(b, gen); }, b);
}

void World::refill_stream(Board* b)
{
    // Stream bytes are 'A'..'Z' repeating, counted from the start of each stream.
    size_t queued = b->out_queue.size();
    for (Handle* h : b->handles)
        if (!h->com) queued = std::max(queued, h->out_reports.size() / INPUT_REPORT_SIZE * 64);
    if (queued >= 65536 || b->stream_left <= 0) return;
    long long n = std::min<long long>(b->stream_left, 65536);
    // The pattern from any of its 26 phases, cut out of one longer copy.
    static const std::string pattern = [] {
        std::string p(65536 + 26, 'A');
        for (size_t i = 0; i < p.size(); i++) p[i] = (char)('A' + i % 26);
        return p;
    }();
    std::string chunk = pattern.substr((size_t)(b->stream_pos % 26), (size_t)n);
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
        std::string reports;
        reports.reserve((bytes.size() + 63) / 64 * INPUT_REPORT_SIZE);
        for (size_t i = 0; i < bytes.size(); i += 64) {
            size_t part = std::min<size_t>(64, bytes.size() - i);
            reports += '\0';
            reports.append(bytes, i, part);
            reports.append(64 - part, '\0');
        }
        h->out_reports += reports;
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
        // Only a program's handle writes to the port, and what it wrote before closing is
        // the board's even when it comes through after the close (each open flushes the port).
        board_input(b, std::string(buf, (size_t)n));
    }
}

void World::com_writable(Board* b)
{
    while (!b->out_queue.empty() && b->pty_master >= 0) {
        ssize_t n = write(b->pty_master, b->out_queue.data(), std::min<size_t>(b->out_queue.size(), 65536));
        if (n <= 0) break;
        b->out_queue.take((size_t)n);
        if (b->out_queue.size() < 65536) refill_stream(b);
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
    // Many reports a call, one packet each.
    enum { BATCH = 64 };
    while (h->peer >= 0 && !h->out_reports.empty()) {
        mmsghdr msgs[BATCH];
        iovec iov[BATCH];
        unsigned count = 0;
        for (size_t at = 0; count < BATCH && at + INPUT_REPORT_SIZE <= h->out_reports.size(); at += INPUT_REPORT_SIZE) {
            iov[count] = {const_cast<char*>(h->out_reports.data() + at), INPUT_REPORT_SIZE};
            msgs[count] = mmsghdr{};
            msgs[count].msg_hdr.msg_iov = &iov[count];
            msgs[count].msg_hdr.msg_iovlen = 1;
            count++;
        }
        if (count == 0) {
            h->out_reports.clear();
            break;
        }
        int sent = sendmmsg(h->peer, msgs, count, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent <= 0) break;
        h->out_reports.take((size_t)sent * INPUT_REPORT_SIZE);
        if (h->board && h->out_reports.size() < 64 * INPUT_REPORT_SIZE) refill_stream(h->board);
        if ((unsigned)sent < count) break;
    }
}

} // namespace simpc
