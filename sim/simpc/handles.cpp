// Programs' handles on the simulated PC's devices: opens with their sharing rules and
// faults, and the requests on an open handle (HID attributes, capabilities and feature
// reports; COM configuration and modem lines; default configurations).
#include "world.h"
#include "world_util.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include "platform/sim/simpc_wire.h"

namespace simpc {

// Gives client connections handles on the COM ports and HID interfaces of plugged-in boards. An
// open finds the board by name, applies scripted refusals and sharing rules, links a new Handle
// into the board's list and prepares a descriptor for the client: the pty's slave side for COM,
// one end of a socket pair for HID. Later requests reach the board through the handle's board
// pointer, which is null once the device has gone. Opening and closing raise channels_changed so
// that the event loop refreshes its poll set. Default COM settings are copied at each open, so a
// changed default reaches only later opens.
Handle* World::open(const std::string& name, unsigned share, unsigned flags, int conn, unsigned* error)
{
    std::string want = com_short_name(name);
    Board* b = nullptr;
    int hid = -1;
    // The first matching board ends the search. hid stays -1 for a COM match and otherwise indexes
    // hids; the rest of the function tells the two cases apart by its sign.
    for (auto& kv : boards_) {
        Board* c = kv.second.get();
        if (!c->present) continue;
        if (c->com_node && want == c->com_name()) b = c;
        for (size_t i = 0; i < c->hids.size(); i++)
            if (lower(com_short_name(c->hids[i].path)) == lower(want)) {
                b = c;
                hid = (int)i;
            }
        if (b) break;
    }
    std::string shown = b ? (hid < 0 ? b->com_name() : b->hids[(size_t)hid].path) : name;
    // Every refusal goes through here, so the caller's error and the transcript line cannot
    // differ.
    auto refuse = [&](unsigned e) -> Handle* {
        *error = e;
        note("open", fmt("at=%s name=%s share=%u flags=0x%X error=%u", b ? b->socket.c_str() : "-",
                         wire_escape(shown).c_str(), share, flags, e));
        return nullptr;
    };
    if (!b) return refuse(2); // ERROR_FILE_NOT_FOUND
    std::string sel = hid < 0 ? b->socket + ":com" : b->hids[(size_t)hid].selector;
    unsigned err = 0;
    // A scripted refusal is looked at before the sharing rules, so it decides the error even when
    // the port is already open.
    if (take_open_refusal(sel, &err)) return refuse(err);
    // HID sharing is judged per interface and in both directions: with one handle open at share 3,
    // a second open at share 1 gets error 32, and so does the reverse. Handles on another
    // interface of the same board do not count.
    for (Handle* o : b->handles) {
        if (hid < 0 && o->com) return refuse(5); // a COM port is exclusive: ERROR_ACCESS_DENIED
        if (hid >= 0 && o->hid == hid && (o->share != 3 || share != 3)) return refuse(32); // ERROR_SHARING_VIOLATION
    }
    Handle* h = new Handle;
    static const char* const transfer_kinds[] = {"read_zero", "read_error", "write_error", "read_ov_error", "write_ov_error",
                                                 "write_zero"};
    // Collects the faults as words such as "read_zero=V write_error=V", which go to the client
    // with the open reply. They are read once, so a fault set later is not added to a handle
    // already open.
    for (const char* k : transfer_kinds) {
        auto it = faults_.find(sel);
        if (it != faults_.end() && it->second.count(k))
            h->transfer_faults += (h->transfer_faults.empty() ? "" : " ") + std::string(k) + "=" + it->second[k];
    }
    h->conn = conn;
    h->board = b;
    h->name = shown;
    h->com = hid < 0;
    h->hid = hid;
    h->share = share;
    if (h->com) {
        // The client gets an open of its own on the slave side, apart from the board's pty_slave.
        // O_NOCTTY keeps the port from becoming the host's controlling terminal.
        h->client_end = ::open(ptsname(b->pty_master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    } else {
        int sv[2];
        // SOCK_SEQPACKET keeps message boundaries, so reports do not run together as they would in
        // a byte stream.
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) == 0) {
            h->peer = sv[0];
            h->client_end = sv[1];
            // Only the host's end is made non-blocking; the flag belongs to that end alone, and
            // the client's end still blocks.
            fcntl(h->peer, F_SETFL, O_NONBLOCK);
            // Room for a few thousand reports in the channel, so that a streaming board stays
            // ahead of the program between two turns of the host's loop.
            int room = 1 << 20;
            setsockopt(h->peer, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
        }
    }
    // Covers a failed pty open and a failed socketpair; the second relies on a new Handle starting
    // with a negative client_end. The handle is not yet in the board's list, so deleting it is
    // enough.
    if (h->client_end < 0) {
        delete h;
        return refuse(31);
    }
    b->handles.push_back(h);
    channels_changed = true;
    if (h->com) {
        b->dcb = com_defaults_[b->com_name()];
        // Drops bytes left in the pty in both directions, so that the new handle does not start
        // with an earlier session's data.
        tcflush(b->pty_slave, TCIOFLUSH);
        termios t;
        tcgetattr(b->pty_slave, &t);
        // A rate outside the switch leaves the pty at 9600 while dcb keeps the number asked for:
        // with baud=250000 the transcript says 250000 and the pty runs at B9600.
        speed_t sp = B9600;
        switch (b->dcb["baud"]) {
        case 134: sp = B134; break;
        case 300: sp = B300; break;
        case 1200: sp = B1200; break;
        case 19200: sp = B19200; break;
        case 38400: sp = B38400; break;
        case 57600: sp = B57600; break;
        case 115200: sp = B115200; break;
        default: break;
        }
        cfsetspeed(&t, sp);
        tcsetattr(b->pty_slave, TCSANOW, &t);
        b->dtr = b->dcb["dtr_control"] == 1;
        b->rts = b->dcb["rts_control"] == 1;
    }
    // A COM port opens with the lines its configuration asks for.
    std::string lines = h->com ? fmt(" baud=%u dtr=%d rts=%d", b->dcb["baud"], b->dtr, b->rts) : "";
    note("open", fmt("at=%s name=%s share=%u flags=0x%X result=ok%s", b->socket.c_str(),
                     wire_escape(shown).c_str(), share, flags, lines.c_str()));
    // Called after the transcript line, so whatever the board logs in answer to the open comes
    // after the open itself.
    if (h->com || b->hids[(size_t)hid].kind == "seremu") on_channel_open(b);
    return h;
}

// Ends a handle; h must not be used afterwards. Pending data is read while the handle is still in
// the board's list, then it is unlinked, its socket closed and its memory freed. client_end is not
// closed here, because the open request has passed it on and set it to -1.
void World::close(Handle* h)
{
    // Reports the program wrote before closing are the board's, even if the close request
    // arrived before the host read them (WriteFile on HID has completed by then).
    if (h->board && !h->com && h->peer >= 0) hid_readable(h);
    if (h->board && h->com && h->board->pty_master >= 0) com_readable(h->board);
    Board* b = h->board;
    if (b) {
        b->handles.erase(std::remove(b->handles.begin(), b->handles.end(), h), b->handles.end());
        note("close", fmt("at=%s name=%s", b->socket.c_str(), wire_escape(h->name).c_str()));
        // Queued and streaming output lasts as long as some COM or seremu handle is open. A handle
        // on another kind of HID interface does not keep it.
        bool serial_open = false;
        for (Handle* o : b->handles) serial_open = serial_open || o->com || b->hids[(size_t)o->hid].kind == "seremu";
        if (!serial_open) {
            b->out_queue.clear();
            b->stream_left = 0;
        }
    }
    if (h->peer >= 0) ::close(h->peer);
    channels_changed = true;
    delete h;
}

// The map is sorted by key, so equal settings give equal text, for example "baud=9600 parity=0".
std::string World::dcb_text(const std::map<std::string, unsigned>& dcb) const
{
    std::string out;
    // The names came from clients: in the wire's form, each stays one word of one line.
    for (auto& kv : dcb) out += (out.empty() ? "" : " ") + wire_escape(kv.first) + "=" + std::to_string(kv.second);
    return out;
}

// Uses find and not operator[], so asking about an unknown port does not create an entry for it.
std::string World::default_config(const std::string& name)
{
    auto it = com_defaults_.find(com_short_name(name));
    if (it == com_defaults_.end()) return "err 2";
    return "ok " + dcb_text(it->second);
}

// Merges the given pairs into an existing entry; keys not named keep their values. Numbers are
// read in base 0, so "0x10" is 16 and "010" is 8.
std::string World::set_default_config(const std::vector<std::string>& words)
{
    // setdefconfig NAME key=value...
    if (words.size() < 2) return "err 87";
    std::string name = com_short_name(words[1]);
    auto it = com_defaults_.find(name);
    if (it == com_defaults_.end()) return "err 2";
    for (auto& kv : options(words, 2)) it->second[kv.first] = (unsigned)std::strtoul(kv.second.c_str(), nullptr, 0);
    note("default", "name=" + name + " " + dcb_text(it->second));
    return "ok";
}

// Returns the rate really set on the pty, or 0 if it cannot be read or is not in the list.
static unsigned termios_baud(int fd)
{
    termios t;
    if (tcgetattr(fd, &t) != 0) return 0;
    switch (cfgetospeed(&t)) {
    case B134: return 134;
    case B300: return 300;
    case B1200: return 1200;
    case B9600: return 9600;
    case B19200: return 19200;
    case B38400: return 38400;
    case B57600: return 57600;
    case B115200: return 115200;
    default: return 0;
    }
}

// Answers one request line on an open handle. The HID requests come first and the COM requests
// after them, and each group gives "err 1" on a handle of the other sort. w must hold at least one
// word.
std::string World::handle_request(Handle* h, const std::vector<std::string>& w)
{
    Board* b = h->board;
    if (!b) return "err 31"; // the device has gone: ERROR_GEN_FAILURE
    const std::string& op = w[0];
    if (op == "attributes" || op == "caps" || op == "feature") {
        if (h->com) return "err 1"; // ERROR_INVALID_FUNCTION
        const HidPart& part = b->hids[(size_t)h->hid];
        if (op == "attributes") {
            if (fault_set(part.selector, "attributes")) return "err 31";
            return fmt("ok %u %u %u", 0x16C0u, b->pid(), b->ver);
        }
        if (op == "caps") {
            if (fault_set(part.selector, "caps")) return "err 31";
            return fmt("ok %u %u", part.usage_page, part.usage);
        }
        std::string bytes;
        if (w.size() < 2 || !wire_unhex(w[1], bytes)) return "err 87";
        bool refused = fault_set(part.selector, "feature");
        // Noted before the refusal is returned, so failed feature reports appear in the transcript
        // too.
        note("feature", fmt("at=%s name=%s bytes=%s result=%s", b->socket.c_str(), wire_escape(h->name).c_str(),
                            w[1].c_str(), refused ? "error" : "ok"));
        if (refused) return "err 31";
        // Byte 0 must be zero and the four code bytes follow it, hence the minimum of five.
        if (part.kind == "seremu" && bytes.size() >= 5 && bytes[0] == 0 &&
            std::memcmp(bytes.data() + 1, REBOOT_CODE, 4) == 0) {
            note("reboot", "at=" + b->socket + " by=feature");
            leave_for_bootloader(b);
        }
        return "ok";
    }
    if (!h->com) return "err 1";
    if (op == "getconfig") return "ok " + dcb_text(b->dcb);
    if (op == "setconfig") {
        for (auto& kv : options(w, 1)) b->dcb[kv.first] = (unsigned)std::strtoul(kv.second.c_str(), nullptr, 0);
        // setconfig changes only the stored numbers. termios_baud comes from the pty itself, so
        // the transcript shows both side by side.
        note("config", fmt("at=%s name=%s baud=%u bytesize=%u parity=%u stop=%u dtr_control=%u rts_control=%u termios_baud=%u",
                           b->socket.c_str(), wire_escape(h->name).c_str(), b->dcb["baud"], b->dcb["bytesize"], b->dcb["parity"],
                           b->dcb["stop"], b->dcb["dtr_control"], b->dcb["rts_control"], termios_baud(b->pty_slave)));
        // Storing 134 baud sends a running board to its bootloader; a board already there only
        // records the setting.
        if (b->dcb["baud"] == 134 && !b->bootloader) {
            note("reboot", "at=" + b->socket + " by=134baud");
            leave_for_bootloader(b);
        }
        return "ok";
    }
    if (op == "escape" && w.size() >= 2) {
        int f = std::atoi(w[1].c_str());
        const char* line = (f == 5 || f == 6) ? "dtr" : (f == 3 || f == 4) ? "rts" : nullptr;
        if (!line) return "err 87";
        // Codes 3 and 5 raise a line, 4 and 6 lower it: "5" sets dtr to 1 and "4" sets rts to 0.
        // Other codes were turned away above, so f >= 5 is enough to pick dtr.
        int on = (f == 5 || f == 3) ? 1 : 0;
        (f >= 5 ? b->dtr : b->rts) = on;
        note(line, fmt("at=%s name=%s value=%d", b->socket.c_str(), wire_escape(h->name).c_str(), on));
        return "ok";
    }
    return "err 1";
}

} // namespace simpc
