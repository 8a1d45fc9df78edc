// The boards and hubs of the simulated PC: plugging, enumeration as Windows shows each
// personality, departure, and the trips to the bootloader and back.
#include "world.h"
#include "world_util.h"

#include <algorithm>
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include "platform/sim/simpc_wire.h"

namespace simpc {

// Accepts digits separated by single dots, such as "1.2.3"; "1..2" and "1.a" fail. Refusing a
// leading dot first keeps s[i - 1] inside the string.
static bool valid_socket(const std::string& s)
{
    if (s.empty() || s.front() == '.' || s.back() == '.') return false;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '.') {
            if (s[i - 1] == '.') return false;
        } else if (!std::isdigit((unsigned char)s[i])) {
            return false;
        }
    }
    return true;
}

// Given just a socket, brings back a board already known there with its settings kept. Otherwise
// builds a new one, which enters boards_ only after its options and the hub above have been
// checked, so a refused new board leaves nothing behind.
std::string World::plug(const std::vector<std::string>& args)
{
    // plug SOCKET [board|hub] [key=value ...]
    if (args.size() < 2 || !valid_socket(args[1])) return "err usage: plug SOCKET [board|hub] [key=value ...]";
    const std::string& socket = args[1];
    int port = port_of(socket);
    if (port < 1 || port > 15) return "err port numbers run from 1 to 15";
    Board* existing = board(socket);
    if (args.size() == 2 && existing) {
        if (existing->present) return "err already present";
        // Must come before enumerate, which ignores a board that is not plugged, as after an
        // eject.
        existing->plugged = true;
        enumerate(existing);
        return existing->present ? "ok" : "err no hub above";
    }
    if (existing) return "err socket in use (unplug it first)";
    std::unique_ptr<Board> b(new Board);
    b->socket = socket;
    size_t from = 2;
    if (args.size() > 2 && (args[2] == "hub" || args[2] == "board")) {
        b->hub = args[2] == "hub";
        from = 3;
    }
    for (auto& kv : options(args, from)) {
        long long v = 0;
        // The result is tested only after serial and mode, whose values are text and need not
        // parse as numbers.
        bool num = parse_num(kv.second, &v);
        const std::string& k = kv.first;
        if (k == "serial") b->serial = kv.second == "none" ? "" : kv.second;
        else if (k == "mode") b->mode = kv.second;
        else if (!num) return "err bad value for " + k;
        else if (k == "pid") b->app_pid = (unsigned)v;
        else if (k == "ver") b->ver = (unsigned)v;
        else if (k == "code") b->code = (int)v;
        else if (k == "collections") b->collections = (int)v;
        else if (k == "com") b->com_number = (int)v;
        else if (k == "com_delay") b->com_delay_ms = (int)v;
        else if (k == "leave_delay") b->leave_delay_ms = (int)v;
        else if (k == "reboot_delay") b->reboot_delay_ms = (int)v;
        else if (k == "ports") b->hub_ports = (int)v;
        else if (k == "bootloader") b->bootloader = v != 0;
        else return "err unknown option " + k;
    }
    // Asking for pid 0x0478 means a board that starts in its bootloader; app_pid then becomes
    // 0x0483, the personality it shows once run_app starts its application.
    if (b->app_pid == 0x0478) {
        b->bootloader = true;
        b->app_pid = 0x0483;
    }
    if (!hub_node(socket)) return "err no hub above socket " + socket;
    Board* above = board(parent_socket(socket));
    // Without a board above there is no hub_ports to respect, and the general range of 1 to 15 is
    // the limit.
    if (above && port > above->hub_ports) return "err the hub above has " + std::to_string(above->hub_ports) + " ports";
    // Taken before the move, which leaves b empty.
    Board* raw = b.get();
    boards_[socket] = std::move(b);
    note("plugged", fmt("at=%s %s", socket.c_str(),
                        raw->hub ? "kind=hub" : fmt("pid=0x%04X ver=0x%04X", raw->pid(), raw->ver).c_str()));
    enumerate(raw);
    return "ok";
}

std::string World::unplug(const std::string& socket)
{
    Board* b = board(socket);
    if (!b) return "err nothing on socket " + socket;
    // Everything behind a hub goes with it.
    std::vector<std::string> gone;
    // The added dot keeps neighbours apart: unplugging "1.1" matches "1.1.3" but not "1.10".
    // Collecting the names first also avoids erasing from boards_ while walking it.
    for (auto& kv : boards_)
        if (kv.first == socket || kv.first.rfind(socket + ".", 0) == 0) gone.push_back(kv.first);
    // Descending order puts "1.2.1" before "1.2", so boards are removed before the hub they hang
    // on.
    std::sort(gone.rbegin(), gone.rend());
    for (const std::string& s : gone) {
        Board* g = board(s);
        if (g->present) depart(g);
        note("unplugged", "at=" + s);
        // Pending callbacks hold this raw pointer, so they have to go before the erase below
        // destroys the board.
        timers_.erase(std::remove_if(timers_.begin(), timers_.end(), [g](const Timer& t) { return t.owner == g; }),
                      timers_.end());
        boards_.erase(s);
    }
    if (notify) notify(DBT_NODES_CHANGED, 0, "", "");
    return "ok";
}

// Does nothing when there is no hub above, or when the board is already present or not plugged, so
// callers may try it freely. Otherwise it builds the device node and what hangs below it, from the
// board's current personality.
void World::enumerate(Board* b)
{
    unsigned parent = hub_node(b->socket);
    if (!parent || b->present || !b->plugged) return;
    // Changes on each arrival and departure. Delayed callbacks remember the value and give up when
    // it differs, so none acts on a later enumeration of the same board.
    b->generation++;
    b->present = true;
    const Node& hubn = nodes_[parent];
    int hubno = 1;
    // A hub node without a socket belongs to no Board and counts as hub 1. Port 3 on it reads
    // "Port_#0003.Hub_#0001".
    if (hubn.socket.size()) hubno = board(hubn.socket)->hub_number;
    int port = port_of(b->socket);
    std::string locinfo = fmt("Port_#%04d.Hub_#%04d", port, hubno);
    unsigned h = hash_of(b->socket);
    // Gathered here and announced at the end, so that a listener reacting to an arrival finds the
    // nodes and interfaces already in place.
    std::vector<std::pair<std::string, std::string>> arrivals; // class, path

    Node dev;
    dev.has_address = true;
    dev.address = (unsigned)port;
    dev.locinfo = locinfo;
    dev.selector = b->socket;
    dev.socket = b->socket;
    dev.class_guid = GUID_USB;
    if (b->hub) {
        // Given once and kept in the Board, so a hub that leaves and returns has the same number
        // in its boards' location text.
        if (!b->hub_number) b->hub_number = next_hub_number_++;
        std::string inst = fmt("6&%x&0&%d", h, port);
        dev.instance_id = "USB\\VID_1A40&PID_0101\\" + inst;
        dev.hwids = {"USB\\VID_1A40&PID_0101&REV_0111", "USB\\VID_1A40&PID_0101"};
        b->dev_node = add_node(parent, dev);
        std::string path = "\\\\?\\usb#vid_1a40&pid_0101#" + lower(inst) + "#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
        ifaces_.push_back(Iface{IFACE_USB_DEVICE, b->dev_node, path});
        arrivals.push_back({IFACE_USB_DEVICE, path});
        // Boards already on its ports come back with it.
        for (auto& kv : boards_)
            if (parent_socket(kv.first) == b->socket) enumerate(kv.second.get());
    } else {
        unsigned pid = b->pid();
        std::string serial = b->serial;
        if (b->bootloader && !serial.empty()) {
            // The bootloader names itself by the serial number in hexadecimal.
            unsigned long n = std::strtoul(serial.c_str(), nullptr, 10);
            // Drops one trailing zero: "1234560" becomes 123456, which the next line writes as
            // "0001E240". Larger numbers keep theirs.
            if (n && n % 10 == 0 && n <= 99999990) n /= 10;
            serial = fmt("%08lX", n);
        }
        // With a serial number the identity follows the board to another socket; without one it is
        // made from the socket's hash and port, and so changes with the socket.
        std::string inst = serial.empty() ? fmt("6&%x&0&%d", h, port) : serial;
        dev.instance_id = fmt("USB\\VID_16C0&PID_%04X\\", pid) + inst;
        dev.hwids = {fmt("USB\\VID_16C0&PID_%04X&REV_%04X", pid, b->ver), fmt("USB\\VID_16C0&PID_%04X", pid)};
        // The interface that carries "seremu". Negative means there is none, and then a pid from
        // 0x0474 to 0x04DF gets a COM port instead.
        int e = b->bootloader ? -1 : emulated_interface(pid);
        if (b->bootloader) dev.class_guid = GUID_HIDCLASS;
        b->dev_node = add_node(parent, dev);
        std::string path = fmt("\\\\?\\usb#vid_16c0&pid_%04x#", pid) + lower(inst) + "#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
        ifaces_.push_back(Iface{IFACE_USB_DEVICE, b->dev_node, path});
        arrivals.push_back({IFACE_USB_DEVICE, path});
        b->hids.clear();
        b->com_node = b->storage_node = b->disk_node = 0;

        // collection > 0: the n-th of several top-level collections of one interface, which share
        // the interface's node and carry "&colNN" in their paths.
        unsigned shared_mi_node = 0;
        // Adds one HID collection: its node, its interface path, its arrival and its entry in
        // b->hids. With mi below 0 the collection sits directly under the device; otherwise an
        // interface node goes between.
        auto add_hid = [&](int mi, const std::string& kind, unsigned page, unsigned usage, int collection = 0) {
            unsigned under = b->dev_node;
            std::string sel = b->socket + (mi < 0 ? std::string(":hid") : fmt(":mi_%02d", mi));
            if (collection > 1) {
                // Set by the call for collection 1, which therefore has to come before the others.
                under = shared_mi_node;
            } else if (mi >= 0) {
                Node in;
                in.instance_id = fmt("USB\\VID_16C0&PID_%04X&MI_%02X\\7&%x&0&%04d", pid, mi, h, mi);
                in.class_guid = GUID_HIDCLASS;
                in.has_address = true;
                in.address = (unsigned)mi;
                in.hwids = {fmt("USB\\VID_16C0&PID_%04X&REV_%04X&MI_%02X", pid, b->ver, mi)};
                in.locinfo = locinfo;
                in.selector = sel;
                in.socket = b->socket;
                under = add_node(b->dev_node, in);
                shared_mi_node = under;
            }
            Node col;
            // Interfaces differ in the hash part and collections in the last number: mi 1 with
            // collection 2 gives h + 2 and "0001". The instance id below uses the same numbers in
            // upper case.
            std::string tail = fmt("8&%x&0&%04d", h + (unsigned)(mi + 1), collection > 0 ? collection - 1 : 0);
            std::string col_text = collection > 0 ? fmt("&col%02d", collection) : "";
            col.instance_id = (mi < 0 ? fmt("HID\\VID_16C0&PID_%04X\\", pid) : fmt("HID\\VID_16C0&PID_%04X&MI_%02X\\", pid, mi)) +
                              fmt("8&%X&0&%04d", h + (unsigned)(mi + 1), collection > 0 ? collection - 1 : 0);
            col.class_guid = GUID_HIDCLASS;
            col.hwids = {fmt("HID\\VID_16C0&PID_%04X&REV_%04X", pid, b->ver)};
            col.selector = sel;
            col.socket = b->socket;
            HidPart part;
            part.mi = mi;
            part.kind = kind;
            part.usage_page = page;
            part.usage = usage;
            part.selector = sel;
            part.node = add_node(under, col);
            // The + binds tighter than ?:, so col_text and "#" are added only to the second
            // format; the first already ends in "#".
            part.path = (mi < 0 ? fmt("\\\\?\\hid#vid_16c0&pid_%04x#", pid) : fmt("\\\\?\\hid#vid_16c0&pid_%04x&mi_%02x", pid, mi) + col_text + "#") +
                        tail + "#{4d1e55b2-f16f-11cf-88cb-001111000030}";
            ifaces_.push_back(Iface{IFACE_HID, part.node, part.path});
            arrivals.push_back({IFACE_HID, part.path});
            b->hids.push_back(part);
        };

        if (b->bootloader) {
            // A code set on the board wins; 0 means derive it from ver. It is published as the HID
            // usage, where a program can read it.
            int code = b->code ? b->code : code_from_ver(b->ver);
            add_hid(-1, "bootloader", 0xFF9C, (unsigned)code);
        } else if (e >= 0) {
            if (pid == 0x0484) {
                Node st;
                st.instance_id = fmt("USB\\VID_16C0&PID_0484&MI_00\\7&%x&0&0000", h);
                st.class_guid = GUID_USB;
                st.has_address = true;
                st.address = 0;
                st.locinfo = locinfo;
                st.selector = b->socket + ":storage";
                st.socket = b->socket;
                b->storage_node = add_node(b->dev_node, st);
                Node disk;
                disk.instance_id = "USBSTOR\\DISK&VEN_QUIBEX&PROD_DISK&REV_0001\\" + inst + "&0";
                disk.class_guid = GUID_DISKDRIVE;
                disk.selector = b->socket + ":disk";
                disk.socket = b->socket;
                // Hung below the storage node, so eject can take away the disk alone.
                b->disk_node = add_node(b->storage_node, disk);
                std::string dpath = "\\\\?\\usbstor#disk&ven_quibex&prod_disk&rev_0001#" + lower(inst) + "&0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
                ifaces_.push_back(Iface{IFACE_DISK, b->disk_node, dpath});
                arrivals.push_back({IFACE_DISK, dpath});
            }
            // The keyboard gets whichever of interfaces 0 and 1 "seremu" leaves free. On pid
            // 0x0484 storage holds 0, so the keyboard is on 1 regardless.
            int other = e == 1 ? 0 : 1;
            if (pid == 0x0484) other = 1;
            add_hid(other, "keyboard", 0x0001, 0x0006);
            // With collections=3, three parts with col01 to col03 share one interface node; with
            // one collection the path has no "&col" at all.
            if (b->collections > 1)
                for (int col = 1; col <= b->collections; col++) add_hid(e, "seremu", 0xFFC9, 0x0004, col);
            else
                add_hid(e, "seremu", 0xFFC9, 0x0004);
        } else if (pid >= 0x0474 && pid <= 0x04DF) {
            if (!b->com_number) {
                // Keyed by pid and serial, or by socket when there is no serial: "0483:@1.2". A
                // new board with the same identity thus gets its old COM number back, while a
                // number given with com= bypasses the table.
                std::string identity = fmt("%04X:", pid) + (serial.empty() ? "@" + b->socket : serial);
                auto it = com_numbers_.find(identity);
                b->com_number = it != com_numbers_.end() ? it->second : next_com_++;
                com_numbers_[identity] = b->com_number;
            }
            if (b->com_delay_ms > 0) {
                int gen = b->generation;
                // The device arrives now and its port later. By then the notification at the end
                // of enumerate has gone out, so the callback sends its own.
                after(b->com_delay_ms, [this, b, gen] {
                    if (b->present && b->generation == gen) {
                        add_com_node(b);
                        if (notify) notify(DBT_NODES_CHANGED, 0, "", "");
                    }
                }, b);
            } else {
                add_com_node(b);
            }
            if (pid == 0x0487 || pid == 0x0476) add_hid(2, "keyboard", 0x0001, 0x0006);
        }
    }
    note("arrived", fmt("at=%s pid=0x%04X", b->socket.c_str(), b->hub ? 0x0101 : b->pid()));
    if (notify) {
        for (auto& a : arrivals) notify(DBT_ARRIVAL, 5, a.first, a.second);
        notify(DBT_NODES_CHANGED, 0, "", "");
    }
}

// Adds the port's node and backs it with a pseudo-terminal: the firmware side reads and writes
// pty_master, a program uses the slave end. Needs b->dev_node, whose location text it copies.
void World::add_com_node(Board* b)
{
    unsigned pid = b->pid();
    Node com;
    com.instance_id = fmt("USB\\VID_16C0&PID_%04X&MI_00\\7&%x&0&0000", pid, hash_of(b->socket));
    com.class_guid = GUID_PORTS;
    com.has_address = true;
    com.address = 0;
    com.hwids = {fmt("USB\\VID_16C0&PID_%04X&REV_%04X&MI_00", pid, b->ver)};
    com.locinfo = nodes_[b->dev_node].locinfo;
    com.has_key = true;
    com.port_name = b->com_name();
    com.selector = b->socket + ":com";
    com.socket = b->socket;
    b->com_node = add_node(b->dev_node, com);
    channels_changed = true;
    int slave = -1;
    if (openpty(&b->pty_master, &slave, nullptr, nullptr, nullptr) == 0) {
        // Kept open by the board itself, because on Linux a master whose slave ends are all closed
        // reads as an error. The port thus outlives programs that open and close it.
        b->pty_slave = slave;
        termios t;
        tcgetattr(slave, &t);
        // In the default mode the terminal layer would echo the board's output back as input and
        // translate line ends; raw mode passes bytes through unchanged.
        cfmakeraw(&t);
        tcsetattr(slave, TCSANOW, &t);
        // com_readable reads until nothing is left, which on a blocking descriptor would stall the
        // simulator.
        fcntl(b->pty_master, F_SETFL, O_NONBLOCK);
        // Keeps a started child process from inheriting the port and holding it open.
        fcntl(b->pty_master, F_SETFD, FD_CLOEXEC);
        fcntl(slave, F_SETFD, FD_CLOEXEC);
    }
    // Filled in only for a name not seen before, so settings stored under it are still there after
    // a replug.
    if (!com_defaults_.count(b->com_name()))
        com_defaults_[b->com_name()] = {{"baud", 9600},     {"binary", 1},      {"parity_check", 0},
                                        {"outx_cts", 0},    {"outx_dsr", 0},    {"dtr_control", 1},
                                        {"dsr_sens", 0},    {"tx_continue", 1}, {"outx", 0},
                                        {"inx", 0},         {"error_char", 0},  {"null", 0},
                                        {"rts_control", 1}, {"abort", 0},       {"bytesize", 8},
                                        {"parity", 0},      {"stop", 0}};
}

// Undoes enumerate but leaves the Board in boards_ with its settings, ready to be enumerated
// again. Raising the generation cancels the callbacks still waiting for the old enumeration.
void World::depart(Board* b)
{
    if (!b->present) return;
    // Hubs take the boards below them off the bus first.
    if (b->hub)
        for (auto& kv : boards_)
            if (parent_socket(kv.first) == b->socket && kv.second->present) depart(kv.second.get());
    b->generation++;
    b->present = false;
    channels_changed = true;
    std::vector<Handle*> hs = b->handles;
    for (Handle* h : hs) {
        // The program's handle stays open but its channel ends, as on a surprise removal.
        if (h->peer >= 0) {
            ::close(h->peer);
            h->peer = -1;
        }
        // The HID handlers test this pointer, so a handle that stays open no longer reaches into
        // b->hids, which is emptied below.
        h->board = nullptr;
    }
    b->handles.clear();
    if (b->pty_master >= 0) ::close(b->pty_master);
    if (b->pty_slave >= 0) ::close(b->pty_slave);
    b->pty_master = b->pty_slave = -1;
    b->out_queue.clear();
    b->stream_left = 0;
    remove_subtree(b->dev_node);
    // 0 stands for no node; board_output, for one, tests com_node this way.
    b->dev_node = b->com_node = b->storage_node = b->disk_node = 0;
    b->hids.clear();
    note("departed", "at=" + b->socket);
    if (notify) notify(DBT_NODES_CHANGED, 0, "", "");
}

// Works in two timed steps: after leave_delay the application leaves the bus, and after
// reboot_delay the board returns as its bootloader. The personality flips between the two, while
// the board is absent, so the pid never changes under a present device.
void World::leave_for_bootloader(Board* b)
{
    if (b->hub || b->bootloader) return;
    int gen = b->generation;
    after(b->leave_delay_ms, [this, b, gen] {
        if (!b->present || b->generation != gen) return;
        depart(b);
        b->bootloader = true;
        // Read after depart, which raised the generation; the earlier value would no longer match.
        int gen2 = b->generation;
        after(b->reboot_delay_ms, [this, b, gen2] {
            if (b->generation == gen2 && b->plugged) enumerate(b);
        }, b);
    }, b);
}

std::string World::reboot(const std::string& socket)
{
    Board* b = board(socket);
    if (!b || b->hub) return "err no board on socket " + socket;
    if (b->bootloader) return "err already in its bootloader";
    // Nothing to take off the bus: flipping the flag is enough, and the next enumeration shows the
    // bootloader.
    if (!b->present) {
        b->bootloader = true;
        return "ok";
    }
    note("reboot", "at=" + socket + " by=control");
    leave_for_bootloader(b);
    return "ok";
}

// The way back from leave_for_bootloader, also used by bootloader_report when programming ends.
std::string World::run_app(const std::string& socket)
{
    Board* b = board(socket);
    if (!b || b->hub) return "err no board on socket " + socket;
    if (!b->bootloader) return "err not in its bootloader";
    int gen = b->generation;
    // Deferred even without a delay: bootloader_report gets here from inside hid_readable's loop,
    // and an immediate depart would close the handle and empty the hids that loop is using.
    after(0, [this, b, gen] {
        if (b->generation != gen) return;
        depart(b);
        b->bootloader = false;
        int gen2 = b->generation;
        after(b->reboot_delay_ms, [this, b, gen2] {
            if (b->generation == gen2 && b->plugged) enumerate(b);
        }, b);
    }, b);
    return "ok";
}

// Values apply one by one, so those before a bad one stay changed. A new delay affects timers
// started later, not one already running, and a new code shows at the next enumeration.
std::string World::set(const std::vector<std::string>& args)
{
    if (args.size() < 3) return "err usage: set SOCKET key=value ...";
    Board* b = board(args[1]);
    if (!b) return "err nothing on socket " + args[1];
    for (auto& kv : options(args, 2)) {
        long long v = 0;
        if (!parse_num(kv.second, &v)) return "err bad value for " + kv.first;
        if (kv.first == "leave_delay") b->leave_delay_ms = (int)v;
        else if (kv.first == "reboot_delay") b->reboot_delay_ms = (int)v;
        else if (kv.first == "com_delay") b->com_delay_ms = (int)v;
        else if (kv.first == "code") b->code = (int)v;
        else return "err unknown setting " + kv.first;
    }
    return "ok";
}

std::string World::eject(unsigned id)
{
    const Node* n = node(id);
    if (!n) return "err 13"; // CR_NO_SUCH_DEVINST
    Board* b = n->socket.empty() ? nullptr : board(n->socket);
    std::string at = b ? b->socket : n->selector;
    // A veto comes from a fault set on the node itself or on its board's socket. Nodes that belong
    // to no board are refused too, so b is not null below.
    if (fault_set(n->selector, "eject_veto") || (b && fault_set(b->socket, "eject_veto")) || !b) {
        note("eject", fmt("at=%s id=%s result=vetoed", at.c_str(), wire_escape(n->instance_id).c_str()));
        return fmt("err %d", CR_REMOVE_VETOED);
    }
    note("eject", fmt("at=%s id=%s result=ok", at.c_str(), wire_escape(n->instance_id).c_str()));
    // Ejecting the storage or its disk removes just the disk; the board stays on the bus with its
    // other interfaces.
    if (id == b->storage_node || id == b->disk_node) {
        remove_subtree(b->disk_node);
        b->disk_node = 0;
        if (notify) notify(DBT_NODES_CHANGED, 0, "", "");
    } else {
        // The whole device is stopped: it stays off the bus until plugged again.
        depart(b);
        // Without this, a hub above that comes back would enumerate the ejected board again.
        // Naming its socket in a plug command sets it back.
        b->plugged = false;
    }
    return "ok";
}

} // namespace simpc
