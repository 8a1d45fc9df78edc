// The simulated PC's world: tree, boards, faults and transcript.
#include "world.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "platform/sim/simpc_wire.h"

namespace simpc {

const char* const GUID_SYSTEM = "{4D36E97D-E325-11CE-BFC1-08002BE10318}";
const char* const GUID_COMPUTER = "{4D36E966-E325-11CE-BFC1-08002BE10318}";
const char* const GUID_USB = "{36FC9E60-C465-11CF-8056-444553540000}";
const char* const GUID_HIDCLASS = "{745A17A0-74D3-11D0-B6FE-00A0C90F57DA}";
const char* const GUID_PORTS = "{4D36E978-E325-11CE-BFC1-08002BE10318}";
const char* const GUID_DISKDRIVE = "{4D36E967-E325-11CE-BFC1-08002BE10318}";
const char* const IFACE_USB_DEVICE = "{A5DCBF10-6530-11D2-901F-00C04FB951ED}";
const char* const IFACE_HID = "{4D1E55B2-F16F-11CF-88CB-001111000030}";
const char* const IFACE_DISK = "{53F56307-B6BF-11D0-94F2-00A0C91EFB8B}";
const unsigned char REBOOT_CODE[4] = {0xA9, 0x45, 0xC2, 0x6B};

enum { CR_NO_SUCH_VALUE = 37, CR_REMOVE_VETOED = 23 };

std::string hex_of(const std::string& bytes) { return wire_hex(bytes.data(), bytes.size()); }

static std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
static std::string fmt(const char* f, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, f);
    std::vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

static unsigned hash_of(const std::string& s)
{
    unsigned h = 2166136261u;
    for (unsigned char c : s) h = (h ^ c) * 16777619u;
    return h & 0x0fffffff;
}

static std::string lower(std::string s)
{
    for (char& c : s) c = (char)std::tolower((unsigned char)c);
    return s;
}

static bool parse_num(const std::string& s, long long* out)
{
    if (s.empty()) return false;
    char* end = nullptr;
    long long v = std::strtoll(s.c_str(), &end, 0);
    if (*end) return false;
    *out = v;
    return true;
}

// key=value arguments.
static std::map<std::string, std::string> options(const std::vector<std::string>& args, size_t from)
{
    std::map<std::string, std::string> o;
    for (size_t i = from; i < args.size(); i++) {
        size_t eq = args[i].find('=');
        if (eq == std::string::npos) o[args[i]] = "1";
        else o[args[i].substr(0, eq)] = args[i].substr(eq + 1);
    }
    return o;
}

static int emulated_interface(unsigned pid)
{
    switch (pid) {
    case 0x0482: case 0x0484: case 0x04D4: return 2;
    case 0x0485: case 0x0486: case 0x0488: case 0x04D0: case 0x04D1: case 0x04D3: return 1;
    case 0x04D2: return 0;
    default: return -1;
    }
}

static int code_from_ver(unsigned ver)
{
    static const unsigned table[][2] = {{0x0271, 27}, {0x0272, 28}, {0x0273, 32}, {0x0274, 29},
                                        {0x0275, 33}, {0x0276, 31}, {0x0277, 34}, {0x0278, 35},
                                        {0x0279, 36}, {0x0280, 37}};
    for (auto& r : table)
        if (r[0] == ver) return (int)r[1];
    return 0;
}

World::World()
{
    start_ms_ = now_ms();
    Node root;
    root.instance_id = "HTREE\\ROOT\\0";
    root.selector = "root";
    unsigned r = add_node(0, root);
    Node computer;
    computer.instance_id = "ROOT\\ACPI_HAL\\0000";
    computer.class_guid = GUID_COMPUTER;
    computer.selector = "computer";
    unsigned c = add_node(r, computer);
    Node anchor;
    anchor.instance_id = "ACPI\\PNP0A08\\0";
    anchor.class_guid = GUID_SYSTEM;
    anchor.has_address = true;
    anchor.address = 0;
    anchor.selector = "anchor";
    unsigned a = add_node(c, anchor);
    Node ctl;
    ctl.instance_id = "PCI\\VEN_1B73&DEV_1100&SUBSYS_00000000&REV_10\\3&11583659&0&A0";
    ctl.class_guid = GUID_USB;
    ctl.has_address = true;
    ctl.address = 0x140000;
    ctl.selector = "controller";
    unsigned k = add_node(a, ctl);
    Node hub;
    hub.instance_id = "USB\\ROOT_HUB30\\4&2B7A1C3D&0&0";
    hub.class_guid = GUID_USB;
    hub.has_address = true;
    hub.address = 0;
    hub.selector = "roothub";
    root_hub_ = add_node(k, hub);
}

World::~World()
{
    notify = nullptr;
    for (auto& kv : boards_)
        if (kv.second->present) depart(kv.second.get());
    if (transcript_file_) std::fclose(transcript_file_);
}

long long World::now_ms() const
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void World::set_transcript(const std::string& path)
{
    if (transcript_file_) std::fclose(transcript_file_);
    transcript_file_ = std::fopen(path.c_str(), "w");
}

void World::note(const std::string& what, const std::string& fields)
{
    std::string line = fmt("t=%lld what=%s", now_ms() - start_ms_, what.c_str());
    if (!fields.empty()) line += " " + fields;
    transcript_.push_back(line);
    if (transcript_file_) {
        std::fprintf(transcript_file_, "%s\n", line.c_str());
        std::fflush(transcript_file_);
    }
}

void World::after(int ms, std::function<void()> fn)
{
    timers_.push_back(Timer{now_ms() + ms, timer_seq_++, std::move(fn)});
}

int World::next_timer_ms() const
{
    if (timers_.empty()) return -1;
    long long first = timers_[0].at;
    for (const Timer& t : timers_) first = std::min(first, t.at);
    long long d = first - now_ms();
    return d < 0 ? 0 : (int)d;
}

void World::run_timers()
{
    for (;;) {
        long long now = now_ms();
        auto due = timers_.end();
        for (auto it = timers_.begin(); it != timers_.end(); ++it)
            if (it->at <= now && (due == timers_.end() || it->seq < due->seq)) due = it;
        if (due == timers_.end()) return;
        std::function<void()> fn = std::move(due->fn);
        timers_.erase(due);
        fn();
    }
}

unsigned World::add_node(unsigned parent, Node n)
{
    n.id = next_id_++;
    n.parent = parent;
    unsigned id = n.id;
    nodes_[id] = std::move(n);
    if (parent) nodes_[parent].children.push_back(id);
    return id;
}

void World::remove_subtree(unsigned id)
{
    auto it = nodes_.find(id);
    if (it == nodes_.end()) return;
    std::vector<unsigned> kids = it->second.children;
    for (unsigned k : kids) remove_subtree(k);
    for (size_t i = 0; i < ifaces_.size();) {
        if (ifaces_[i].node == id) {
            if (notify) notify(DBT_REMOVE, 5, ifaces_[i].cls, ifaces_[i].path);
            ifaces_.erase(ifaces_.begin() + (long)i);
        } else {
            i++;
        }
    }
    unsigned parent = nodes_[id].parent;
    if (parent && nodes_.count(parent)) {
        auto& ch = nodes_[parent].children;
        ch.erase(std::remove(ch.begin(), ch.end(), id), ch.end());
    }
    nodes_.erase(id);
}

const Node* World::node(unsigned id) const
{
    auto it = nodes_.find(id);
    return it == nodes_.end() ? nullptr : &it->second;
}

Board* World::board(const std::string& socket)
{
    auto it = boards_.find(socket);
    return it == boards_.end() ? nullptr : it->second.get();
}

std::vector<Board*> World::boards()
{
    std::vector<Board*> out;
    for (auto& kv : boards_) out.push_back(kv.second.get());
    return out;
}

std::string World::parent_socket(const std::string& socket) const
{
    size_t dot = socket.rfind('.');
    return dot == std::string::npos ? "" : socket.substr(0, dot);
}

int World::port_of(const std::string& socket) const
{
    size_t dot = socket.rfind('.');
    return std::atoi(socket.c_str() + (dot == std::string::npos ? 0 : dot + 1));
}

unsigned World::hub_node(const std::string& socket)
{
    std::string up = parent_socket(socket);
    if (up.empty()) return root_hub_;
    Board* h = board(up);
    if (!h || !h->hub || !h->present) return 0;
    return h->dev_node;
}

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
    if (b->app_pid == 0x0478) {
        b->bootloader = true;
        b->app_pid = 0x0483;
    }
    if (!hub_node(socket)) return "err no hub above socket " + socket;
    Board* above = board(parent_socket(socket));
    if (above && port > above->hub_ports) return "err the hub above has " + std::to_string(above->hub_ports) + " ports";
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
    for (auto& kv : boards_)
        if (kv.first == socket || kv.first.rfind(socket + ".", 0) == 0) gone.push_back(kv.first);
    std::sort(gone.rbegin(), gone.rend());
    for (const std::string& s : gone) {
        Board* g = board(s);
        if (g->present) depart(g);
        note("unplugged", "at=" + s);
        boards_.erase(s);
    }
    if (notify) notify(DBT_NODES_CHANGED, 0, "", "");
    return "ok";
}

void World::enumerate(Board* b)
{
    unsigned parent = hub_node(b->socket);
    if (!parent || b->present || !b->plugged) return;
    b->generation++;
    b->present = true;
    const Node& hubn = nodes_[parent];
    int hubno = 1;
    if (hubn.socket.size()) hubno = board(hubn.socket)->hub_number;
    int port = port_of(b->socket);
    std::string locinfo = fmt("Port_#%04d.Hub_#%04d", port, hubno);
    unsigned h = hash_of(b->socket);
    std::vector<std::pair<std::string, std::string>> arrivals; // class, path

    Node dev;
    dev.has_address = true;
    dev.address = (unsigned)port;
    dev.locinfo = locinfo;
    dev.selector = b->socket;
    dev.socket = b->socket;
    dev.class_guid = GUID_USB;
    if (b->hub) {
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
            if (n && n % 10 == 0 && n <= 99999990) n /= 10;
            serial = fmt("%08lX", n);
        }
        std::string inst = serial.empty() ? fmt("6&%x&0&%d", h, port) : serial;
        dev.instance_id = fmt("USB\\VID_16C0&PID_%04X\\", pid) + inst;
        dev.hwids = {fmt("USB\\VID_16C0&PID_%04X&REV_%04X", pid, b->ver), fmt("USB\\VID_16C0&PID_%04X", pid)};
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
        auto add_hid = [&](int mi, const std::string& kind, unsigned page, unsigned usage, int collection = 0) {
            unsigned under = b->dev_node;
            std::string sel = b->socket + (mi < 0 ? std::string(":hid") : fmt(":mi_%02d", mi));
            if (collection > 1) {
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
            part.path = (mi < 0 ? fmt("\\\\?\\hid#vid_16c0&pid_%04x#", pid) : fmt("\\\\?\\hid#vid_16c0&pid_%04x&mi_%02x", pid, mi) + col_text + "#") +
                        tail + "#{4d1e55b2-f16f-11cf-88cb-001111000030}";
            ifaces_.push_back(Iface{IFACE_HID, part.node, part.path});
            arrivals.push_back({IFACE_HID, part.path});
            b->hids.push_back(part);
        };

        if (b->bootloader) {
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
                b->disk_node = add_node(b->storage_node, disk);
                std::string dpath = "\\\\?\\usbstor#disk&ven_quibex&prod_disk&rev_0001#" + lower(inst) + "&0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
                ifaces_.push_back(Iface{IFACE_DISK, b->disk_node, dpath});
                arrivals.push_back({IFACE_DISK, dpath});
            }
            int other = e == 1 ? 0 : 1;
            if (pid == 0x0484) other = 1;
            add_hid(other, "keyboard", 0x0001, 0x0006);
            if (b->collections > 1)
                for (int col = 1; col <= b->collections; col++) add_hid(e, "seremu", 0xFFC9, 0x0004, col);
            else
                add_hid(e, "seremu", 0xFFC9, 0x0004);
        } else if (pid >= 0x0474 && pid <= 0x04DF) {
            if (!b->com_number) {
                std::string identity = fmt("%04X:", pid) + (serial.empty() ? "@" + b->socket : serial);
                auto it = com_numbers_.find(identity);
                b->com_number = it != com_numbers_.end() ? it->second : next_com_++;
                com_numbers_[identity] = b->com_number;
            }
            if (b->com_delay_ms > 0) {
                int gen = b->generation;
                after(b->com_delay_ms, [this, b, gen] {
                    if (b->present && b->generation == gen) {
                        add_com_node(b);
                        if (notify) notify(DBT_NODES_CHANGED, 0, "", "");
                    }
                });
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
    int slave = -1;
    if (openpty(&b->pty_master, &slave, nullptr, nullptr, nullptr) == 0) {
        b->pty_slave = slave;
        termios t;
        tcgetattr(slave, &t);
        cfmakeraw(&t);
        tcsetattr(slave, TCSANOW, &t);
        fcntl(b->pty_master, F_SETFL, O_NONBLOCK);
        fcntl(b->pty_master, F_SETFD, FD_CLOEXEC);
        fcntl(slave, F_SETFD, FD_CLOEXEC);
    }
    if (!com_defaults_.count(b->com_name()))
        com_defaults_[b->com_name()] = {{"baud", 9600},     {"binary", 1},      {"parity_check", 0},
                                        {"outx_cts", 0},    {"outx_dsr", 0},    {"dtr_control", 1},
                                        {"dsr_sens", 0},    {"tx_continue", 1}, {"outx", 0},
                                        {"inx", 0},         {"error_char", 0},  {"null", 0},
                                        {"rts_control", 1}, {"abort", 0},       {"bytesize", 8},
                                        {"parity", 0},      {"stop", 0}};
}

void World::depart(Board* b)
{
    if (!b->present) return;
    // Hubs take the boards below them off the bus first.
    if (b->hub)
        for (auto& kv : boards_)
            if (parent_socket(kv.first) == b->socket && kv.second->present) depart(kv.second.get());
    b->generation++;
    b->present = false;
    std::vector<Handle*> hs = b->handles;
    for (Handle* h : hs) {
        // The program's handle stays open but its channel ends, as on a surprise removal.
        if (h->peer >= 0) {
            ::close(h->peer);
            h->peer = -1;
        }
        h->board = nullptr;
    }
    b->handles.clear();
    if (b->pty_master >= 0) ::close(b->pty_master);
    if (b->pty_slave >= 0) ::close(b->pty_slave);
    b->pty_master = b->pty_slave = -1;
    b->out_queue.clear();
    b->stream_left = 0;
    remove_subtree(b->dev_node);
    b->dev_node = b->com_node = b->storage_node = b->disk_node = 0;
    b->hids.clear();
    note("departed", "at=" + b->socket);
    if (notify) notify(DBT_NODES_CHANGED, 0, "", "");
}

void World::leave_for_bootloader(Board* b)
{
    if (b->hub || b->bootloader) return;
    int gen = b->generation;
    after(b->leave_delay_ms, [this, b, gen] {
        if (!b->present || b->generation != gen) return;
        depart(b);
        b->bootloader = true;
        int gen2 = b->generation;
        after(b->reboot_delay_ms, [this, b, gen2] {
            if (b->generation == gen2 && b->plugged) enumerate(b);
        });
    });
}

std::string World::reboot(const std::string& socket)
{
    Board* b = board(socket);
    if (!b || b->hub) return "err no board on socket " + socket;
    if (b->bootloader) return "err already in its bootloader";
    if (!b->present) {
        b->bootloader = true;
        return "ok";
    }
    note("reboot", "at=" + socket + " by=control");
    leave_for_bootloader(b);
    return "ok";
}

std::string World::run_app(const std::string& socket)
{
    Board* b = board(socket);
    if (!b || b->hub) return "err no board on socket " + socket;
    if (!b->bootloader) return "err not in its bootloader";
    int gen = b->generation;
    after(0, [this, b, gen] {
        if (b->generation != gen) return;
        depart(b);
        b->bootloader = false;
        int gen2 = b->generation;
        after(b->reboot_delay_ms, [this, b, gen2] {
            if (b->generation == gen2 && b->plugged) enumerate(b);
        });
    });
    return "ok";
}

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

std::string World::fault(const std::vector<std::string>& args)
{
    // fault SELECTOR KIND [VALUE...] | fault clear [SELECTOR] | fault enum CLASS | fault hide LIST
    if (args.size() < 2) return "err usage: fault SELECTOR KIND [VALUE] | fault clear [SELECTOR]";
    if (args[1] == "clear") {
        if (args.size() > 2) faults_.erase(args[2]);
        else faults_.clear();
        return "ok";
    }
    if (args.size() < 3) return "err missing fault kind";
    static const char* const kinds[] = {"class", "address", "hwid", "locinfo", "portname", "open",
                                        "attributes", "caps", "eject_veto", "enum", "hide", "feature"};
    std::string sel = args[1], kind = args[2], value = args.size() > 3 ? args[3] : "";
    if (sel == "enum" || sel == "hide") {
        kind = sel;
        sel = "world";
        value = args[2];
    }
    bool known = false;
    for (const char* k : kinds) known = known || kind == k;
    if (!known) return "err unknown fault " + kind;
    if (kind == "open") {
        // open ERROR [COUNT]: refused with that Windows error, COUNT times (always without one).
        long long err = 0, count = -1;
        if (!parse_num(value, &err)) return "err usage: fault SELECTOR open ERROR [COUNT]";
        if (args.size() > 4 && !parse_num(args[4], &count)) return "err bad count";
        value = std::to_string(err) + " " + std::to_string(count);
    }
    if (kind == "enum" || kind == "hide") {
        std::string& list = faults_["world"][kind];
        list += (list.empty() ? "" : ",") + value;
    } else {
        faults_[sel][kind] = value;
    }
    return "ok";
}

bool World::fault_set(const std::string& selector, const std::string& kind) const
{
    auto it = faults_.find(selector);
    return it != faults_.end() && it->second.count(kind);
}

static bool in_list(const std::string& list, const std::string& word)
{
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        if (list.compare(start, end - start, word) == 0) return true;
        start = end + 1;
    }
    return false;
}

bool World::enum_fails(const std::string& cls) const
{
    auto it = faults_.find("world");
    if (it == faults_.end() || !it->second.count("enum")) return false;
    return in_list(it->second.at("enum"), cls);
}

std::string World::hidden() const
{
    auto it = faults_.find("world");
    if (it == faults_.end() || !it->second.count("hide")) return "";
    return it->second.at("hide");
}

bool World::take_open_refusal(const std::string& selector, unsigned* error)
{
    auto it = faults_.find(selector);
    if (it == faults_.end() || !it->second.count("open")) return false;
    long long err = 0, count = -1;
    std::sscanf(it->second["open"].c_str(), "%lld %lld", &err, &count);
    if (count == 0) return false;
    if (count > 0) it->second["open"] = std::to_string(err) + " " + std::to_string(count - 1);
    *error = (unsigned)err;
    return true;
}

std::vector<std::string> World::tree_lines() const
{
    std::vector<std::string> out;
    std::function<void(unsigned, int)> walk = [&](unsigned id, int depth) {
        const Node& n = nodes_.at(id);
        std::string line = std::string((size_t)depth * 2, ' ') + fmt("%u %s", n.id, n.instance_id.c_str());
        if (!n.class_guid.empty()) line += " class=" + n.class_guid;
        if (n.has_address) line += fmt(" address=%X", n.address);
        if (!n.port_name.empty()) line += " PortName=" + n.port_name;
        for (const Iface& i : ifaces_)
            if (i.node == id) line += " iface=" + i.path;
        out.push_back(line);
        for (unsigned c : n.children) walk(c, depth + 1);
    };
    walk(1, 0);
    return out;
}

std::vector<unsigned> World::ports_devices() const
{
    std::vector<unsigned> out;
    for (auto& kv : nodes_)
        if (kv.second.class_guid == GUID_PORTS) out.push_back(kv.first);
    return out;
}

std::string World::eject(unsigned id)
{
    const Node* n = node(id);
    if (!n) return "err 13"; // CR_NO_SUCH_DEVINST
    Board* b = n->socket.empty() ? nullptr : board(n->socket);
    std::string at = b ? b->socket : n->selector;
    if (fault_set(n->selector, "eject_veto") || (b && fault_set(b->socket, "eject_veto")) || !b) {
        note("eject", fmt("at=%s id=%s result=vetoed", at.c_str(), wire_escape(n->instance_id).c_str()));
        return fmt("err %d", CR_REMOVE_VETOED);
    }
    note("eject", fmt("at=%s id=%s result=ok", at.c_str(), wire_escape(n->instance_id).c_str()));
    if (id == b->storage_node || id == b->disk_node) {
        remove_subtree(b->disk_node);
        b->disk_node = 0;
        if (notify) notify(DBT_NODES_CHANGED, 0, "", "");
    } else {
        // The whole device is stopped: it stays off the bus until plugged again.
        depart(b);
        b->plugged = false;
    }
    return "ok";
}

// ---- Opening devices ----

static std::string com_short_name(const std::string& name)
{
    std::string n = name;
    for (char& c : n)
        if (c == '/') c = '\\';
    if (n.rfind("\\\\.\\", 0) == 0) n = n.substr(4);
    for (char& c : n) c = (char)std::toupper((unsigned char)c);
    return n;
}

Handle* World::open(const std::string& name, unsigned share, unsigned flags, int conn, unsigned* error)
{
    std::string want = com_short_name(name);
    Board* b = nullptr;
    int hid = -1;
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
    auto refuse = [&](unsigned e) -> Handle* {
        *error = e;
        note("open", fmt("at=%s name=%s share=%u flags=0x%X error=%u", b ? b->socket.c_str() : "-",
                         wire_escape(shown).c_str(), share, flags, e));
        return nullptr;
    };
    if (!b) return refuse(2); // ERROR_FILE_NOT_FOUND
    std::string sel = hid < 0 ? b->socket + ":com" : b->hids[(size_t)hid].selector;
    unsigned err = 0;
    if (take_open_refusal(sel, &err)) return refuse(err);
    for (Handle* o : b->handles) {
        if (hid < 0 && o->com) return refuse(5); // a COM port is exclusive: ERROR_ACCESS_DENIED
        if (hid >= 0 && o->hid == hid && (o->share != 3 || share != 3)) return refuse(32); // ERROR_SHARING_VIOLATION
    }
    Handle* h = new Handle;
    h->conn = conn;
    h->board = b;
    h->name = shown;
    h->com = hid < 0;
    h->hid = hid;
    h->share = share;
    if (h->com) {
        h->client_end = ::open(ptsname(b->pty_master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    } else {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) == 0) {
            h->peer = sv[0];
            h->client_end = sv[1];
            fcntl(h->peer, F_SETFL, O_NONBLOCK);
        }
    }
    if (h->client_end < 0) {
        delete h;
        return refuse(31);
    }
    b->handles.push_back(h);
    if (h->com) {
        b->dcb = com_defaults_[b->com_name()];
        tcflush(b->pty_slave, TCIOFLUSH);
        termios t;
        tcgetattr(b->pty_slave, &t);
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
    if (h->com || b->hids[(size_t)hid].kind == "seremu") on_channel_open(b);
    return h;
}

void World::close(Handle* h)
{
    Board* b = h->board;
    if (b) {
        b->handles.erase(std::remove(b->handles.begin(), b->handles.end(), h), b->handles.end());
        note("close", fmt("at=%s name=%s", b->socket.c_str(), wire_escape(h->name).c_str()));
        bool serial_open = false;
        for (Handle* o : b->handles) serial_open = serial_open || o->com || b->hids[(size_t)o->hid].kind == "seremu";
        if (!serial_open) {
            b->out_queue.clear();
            b->stream_left = 0;
        }
    }
    if (h->peer >= 0) ::close(h->peer);
    delete h;
}

std::string World::dcb_text(const std::map<std::string, unsigned>& dcb) const
{
    std::string out;
    for (auto& kv : dcb) out += (out.empty() ? "" : " ") + kv.first + "=" + std::to_string(kv.second);
    return out;
}

std::string World::default_config(const std::string& name)
{
    auto it = com_defaults_.find(com_short_name(name));
    if (it == com_defaults_.end()) return "err 2";
    return "ok " + dcb_text(it->second);
}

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
        note("feature", fmt("at=%s name=%s bytes=%s result=%s", b->socket.c_str(), wire_escape(h->name).c_str(),
                            w[1].c_str(), refused ? "error" : "ok"));
        if (refused) return "err 31";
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
        note("config", fmt("at=%s name=%s baud=%u bytesize=%u parity=%u stop=%u dtr_control=%u rts_control=%u termios_baud=%u",
                           b->socket.c_str(), h->name.c_str(), b->dcb["baud"], b->dcb["bytesize"], b->dcb["parity"],
                           b->dcb["stop"], b->dcb["dtr_control"], b->dcb["rts_control"], termios_baud(b->pty_slave)));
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
        int on = (f == 5 || f == 3) ? 1 : 0;
        (f >= 5 ? b->dtr : b->rts) = on;
        note(line, fmt("at=%s name=%s value=%d", b->socket.c_str(), h->name.c_str(), on));
        return "ok";
    }
    return "err 1";
}

// ---- Board firmware ----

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
                after(b->print_every_ms, *again);
            };
            after(b->print_every_ms, *again);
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
