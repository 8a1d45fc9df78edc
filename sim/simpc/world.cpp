// The simulated PC's world: tree, boards, faults and transcript.
#include "world.h"
#include "world_util.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include "platform/sim/simpc_wire.h"

namespace simpc {

// Holds the simulated machine's state in maps and answers questions from them. Nodes refer to one
// another by id, with 0 for none; the constructor plants the fixed chain from the root down to the
// root hub, and hub_node tells which node a socket's device hangs under. add_node, remove_subtree
// and fault move the shared counter through changed(), so that programs drop the answers they
// kept. Faults are stored as text by selector and kind, and the query methods parse that text when
// asked. The host's loop is meant to sleep for next_timer_ms and then call run_timers.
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

std::string hex_of(const std::string& bytes) { return wire_hex(bytes.data(), bytes.size()); }

World::World()
{
    // Set before anything else, since transcript times are counted from here.
    start_ms_ = now_ms();
    generation_fd_ = memfd_create("simpc-generation", MFD_CLOEXEC);
    // The new file is empty, so it must be given its size before it is mapped; the added bytes
    // read as zero. If a step fails, generation_ stays null and changed() does nothing.
    if (generation_fd_ >= 0 && ftruncate(generation_fd_, sizeof *generation_) == 0) {
        void* p = mmap(nullptr, sizeof *generation_, PROT_READ | PROT_WRITE, MAP_SHARED, generation_fd_, 0);
        if (p != MAP_FAILED) generation_ = (unsigned long long*)p;
    }
    Node root;
    root.instance_id = "HTREE\\ROOT\\0";
    root.selector = "root";
    // The first node gets id 1, and tree_lines starts its walk at that number, so the root must
    // stay the first one added.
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
    // The sink is dropped first, so that removing the boards below sends no notifications while
    // the world is going away.
    notify = nullptr;
    for (auto& kv : boards_)
        if (kv.second->present) depart(kv.second.get());
    // Closed only after the departures, which can still write lines until then.
    if (transcript_file_) std::fclose(transcript_file_);
    if (generation_) {
        // Must come before munmap: the mapping is shared, so programs that still have it mapped
        // see this last step.
        changed(); // whoever still keeps answers of this world drops them
        munmap(generation_, sizeof *generation_);
    }
    if (generation_fd_ >= 0) ::close(generation_fd_);
}

void World::changed()
{
    // Atomic because other processes read the same memory.
    if (generation_) __atomic_add_fetch(generation_, 1, __ATOMIC_RELEASE);
}

long long World::now_ms() const
{
    timespec ts;
    // The monotonic clock keeps timers and transcript times steady when the wall clock is set.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void World::set_transcript(const std::string& path)
{
    if (transcript_file_) std::fclose(transcript_file_);
    // Opening with "w" empties an existing file, and lines noted earlier are not written to it. If
    // the open fails, the pointer is null and note() keeps lines in memory only.
    transcript_file_ = std::fopen(path.c_str(), "w");
}

void World::note(const std::string& what, const std::string& fields)
{
    std::string line = fmt("t=%lld what=%s", now_ms() - start_ms_, what.c_str());
    // Appended outside fmt, so its buffer limit does not cut long fields.
    if (!fields.empty()) line += " " + fields;
    transcript_.push_back(line);
    if (transcript_file_) {
        std::fprintf(transcript_file_, "%s\n", line.c_str());
        std::fflush(transcript_file_);
    }
}

void World::after(int ms, std::function<void()> fn, const Board* owner)
{
    // The sequence number records the order of creation, which run_timers uses to choose among due
    // timers.
    timers_.push_back(Timer{now_ms() + ms, timer_seq_++, std::move(fn), owner});
}

int World::next_timer_ms() const
{
    if (timers_.empty()) return -1;
    long long first = timers_[0].at;
    for (const Timer& t : timers_) first = std::min(first, t.at);
    long long d = first - now_ms();
    // An overdue timer gives 0, so that the caller does not wait; a negative result is kept for
    // "no timers".
    return d < 0 ? 0 : (int)d;
}

void World::run_timers()
{
    for (;;) {
        long long now = now_ms();
        auto due = timers_.end();
        // Among the due timers the one created first runs first, even if another had an earlier
        // deadline. With A made first for t=20 and B for t=10, a call at t=25 runs A, then B.
        for (auto it = timers_.begin(); it != timers_.end(); ++it)
            if (it->at <= now && (due == timers_.end() || it->seq < due->seq)) due = it;
        if (due == timers_.end()) return;
        // Moved out and erased before the call, because the function may add timers and so
        // invalidate the iterator. For the same reason the search starts afresh each round, with a
        // new reading of the clock; a timer added with no delay runs in this same call.
        std::function<void()> fn = std::move(due->fn);
        timers_.erase(due);
        fn();
    }
}

// Takes the node by value and fills in id and parent itself. The parent must be 0 or the id of a
// live node, since the lookup below would create an empty entry for an unknown id. Ids only count
// up, so a removed node's id is not given to the next one.
unsigned World::add_node(unsigned parent, Node n)
{
    changed();
    n.id = next_id_++;
    n.parent = parent;
    unsigned id = n.id;
    nodes_[id] = std::move(n);
    if (parent) nodes_[parent].children.push_back(id);
    return id;
}

// Removes children before their parent, so notifications go out from the leaves up. An unknown id
// is ignored.
void World::remove_subtree(unsigned id)
{
    auto it = nodes_.find(id);
    if (it == nodes_.end()) return;
    changed();
    // A copy, because each recursive call erases its own id from this node's child list.
    std::vector<unsigned> kids = it->second.children;
    for (unsigned k : kids) remove_subtree(k);
    for (size_t i = 0; i < ifaces_.size();) {
        if (ifaces_[i].node == id) {
            // Sent while the interface and its node are still in the tables, as the texts passed
            // are references into the entry erased next.
            if (notify) notify(DBT_REMOVE, 5, ifaces_[i].cls, ifaces_[i].path);
            ifaces_.erase(ifaces_.begin() + (long)i);
        } else {
            i++;
        }
    }
    unsigned parent = nodes_[id].parent;
    // The parent is looked up first, so that the index operator does not create it.
    if (parent && nodes_.count(parent)) {
        auto& ch = nodes_[parent].children;
        ch.erase(std::remove(ch.begin(), ch.end(), id), ch.end());
    }
    nodes_.erase(id);
}

const Node* World::node(unsigned id) const
{
    auto it = nodes_.find(id);
    // Points into the map, so it holds until that node is removed; adding other nodes does not
    // move it.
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

// Sockets are dotted paths: "3.2.1" sits on "3.2", and "3" gives an empty text, which hub_node
// takes as the root hub.
std::string World::parent_socket(const std::string& socket) const
{
    size_t dot = socket.rfind('.');
    return dot == std::string::npos ? "" : socket.substr(0, dot);
}

int World::port_of(const std::string& socket) const
{
    size_t dot = socket.rfind('.');
    // The number after the last dot: "3.2" gives 2 and "3" gives 3. Text that is not a number
    // gives 0.
    return std::atoi(socket.c_str() + (dot == std::string::npos ? 0 : dot + 1));
}

unsigned World::hub_node(const std::string& socket)
{
    std::string up = parent_socket(socket);
    if (up.empty()) return root_hub_;
    Board* h = board(up);
    // 0 means there is nothing to plug into: no board there, one that is not a hub, or a hub not
    // enumerated now.
    if (!h || !h->hub || !h->present) return 0;
    return h->dev_node;
}

std::string World::fault(const std::vector<std::string>& args)
{
    // fault SELECTOR KIND [VALUE...] | fault clear [SELECTOR] | fault enum CLASS | fault hide LIST
    if (args.size() < 2) return "err usage: fault SELECTOR KIND [VALUE] | fault clear [SELECTOR]";
    // Moves even when the request is then refused; that only costs programs a fresh query.
    changed();
    if (args[1] == "clear") {
        if (args.size() > 2) faults_.erase(args[2]);
        else faults_.clear();
        return "ok";
    }
    if (args.size() < 3) return "err missing fault kind";
    static const char* const kinds[] = {"class", "address", "hwid", "locinfo", "portname", "open",
                                        "attributes", "caps", "eject_veto", "enum", "hide", "feature",
                                        "read_zero", "read_error", "write_error", "read_ov_error",
                                        "write_ov_error", "write_zero", "tree_stub"};
    std::string sel = args[1], kind = args[2], value = args.size() > 3 ? args[3] : "";
    // These two forms have no selector, so their words sit one place earlier. They are filed under
    // "world", and "fault clear world" removes both lists.
    if (sel == "enum" || sel == "hide") {
        kind = sel;
        sel = "world";
        value = args[2];
    }
    bool known = false;
    for (const char* k : kinds) known = known || kind == k;
    if (!known) return "err unknown fault " + kind;
    if (kind.find("_error") != std::string::npos || kind == "read_zero" || kind == "write_zero") {
        // Transfers of handles opened from now on: KIND [ERROR] [COUNT].
        long long err = 0, count = -1;
        size_t at = 3;
        if (kind != "read_zero" && kind != "write_zero") {
            if (args.size() <= at || !parse_num(args[at], &err)) return "err usage: fault SELECTOR " + kind + " ERROR [COUNT]";
            at++;
        }
        if (args.size() > at && !parse_num(args[at], &count)) return "err bad count";
        // With no count it is -1: "read_error 5 2" becomes "5:2" and "read_zero" becomes "0:-1".
        // This is the form that Handle::transfer_faults carries.
        value = std::to_string(err) + ":" + std::to_string(count);
    }
    if (kind == "open") {
        // open ERROR [COUNT]: refused with that Windows error, COUNT times (always without one).
        long long err = 0, count = -1;
        if (!parse_num(value, &err)) return "err usage: fault SELECTOR open ERROR [COUNT]";
        if (args.size() > 4 && !parse_num(args[4], &count)) return "err bad count";
        value = std::to_string(err) + " " + std::to_string(count);
    }
    if (kind == "enum" || kind == "hide") {
        // These add to a comma-separated list, while the other kinds replace the earlier value.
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
    // Compares whole items, so "US" does not match "USB". With "USB,HID" the starts are 0 and 4,
    // then 8, past the size of 7, ends the loop.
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

bool World::tree_stubbed(const std::string& selector, const std::string& call) const
{
    auto it = faults_.find(selector);
    if (it == faults_.end() || !it->second.count("tree_stub")) return false;
    const std::string& calls = it->second.at("tree_stub");
    // A tree_stub with no value covers every call; otherwise just the calls in its list.
    return calls.empty() || in_list(calls, call);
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
    // Each refusal uses one up: "5 2" becomes "5 1", then "5 0", after which opens pass. A count
    // of -1 is left alone and refuses for good. The spent entry stays, so fault_set still finds
    // it.
    if (count > 0) it->second["open"] = std::to_string(err) + " " + std::to_string(count - 1);
    *error = (unsigned)err;
    return true;
}

std::vector<std::string> World::tree_lines() const
{
    std::vector<std::string> out;
    std::function<void(unsigned, int)> walk = [&](unsigned id, int depth) {
        const Node& n = nodes_.at(id);
        // Texts that a client named (a serial number in an id or a path) in the wire's form,
        // so that a blank or a line end in them cannot split the line.
        std::string line = std::string((size_t)depth * 2, ' ') + fmt("%u %s", n.id, wire_escape(n.instance_id).c_str());
        if (!n.class_guid.empty()) line += " class=" + n.class_guid;
        if (n.has_address) line += fmt(" address=%X", n.address);
        if (!n.port_name.empty()) line += " PortName=" + wire_escape(n.port_name);
        for (const Iface& i : ifaces_)
            if (i.node == id) line += " iface=" + wire_escape(i.path);
        out.push_back(line);
        for (unsigned c : n.children) walk(c, depth + 1);
    };
    // Depth first from the root, two blanks of indent per level, children in the order they were
    // added.
    walk(1, 0);
    return out;
}

std::vector<unsigned> World::ports_devices() const
{
    std::vector<unsigned> out;
    // The map is ordered by id, so devices come out in order of creation.
    for (auto& kv : nodes_)
        if (kv.second.class_guid == GUID_PORTS) out.push_back(kv.first);
    return out;
}

} // namespace simpc
