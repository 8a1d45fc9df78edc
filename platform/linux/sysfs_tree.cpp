// The kernel's device tree as device nodes: classification, relations, ids and texts, over
// libudev. Attribute values may be missing or garbage: every parse is strict and a node
// without a readable value simply lacks that property.
#include "sysfs_tree.h"

#include <libudev.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

const char* const SYSFS_GUID_USB_DEVICE_IFACE = "{A5DCBF10-6530-11D2-901F-00C04FB951ED}";
const char* const SYSFS_GUID_HID_IFACE = "{4D1E55B2-F16F-11CF-88CB-001111000030}";
const char* const SYSFS_GUID_DISK_IFACE = "{53F56307-B6BF-11D0-94F2-00A0C91EFB8B}";

namespace {

const char GUID_SYSTEM[] = "{4D36E97D-E325-11CE-BFC1-08002BE10318}";
const char GUID_USB[] = "{36FC9E60-C465-11CF-8056-444553540000}";
const char GUID_HIDCLASS[] = "{745A17A0-74D3-11D0-B6FE-00A0C90F57DA}";
const char GUID_PORTS[] = "{4D36E978-E325-11CE-BFC1-08002BE10318}";
const char GUID_DISKDRIVE[] = "{4D36E967-E325-11CE-BFC1-08002BE10318}";
const char DEVICES[] = "/sys/devices";

enum {
    // Handles run from 1 to this number. They are not reused, so the limit counts the distinct
    // paths seen, not the devices present.
    MAX_NODES = 1 << 20,     // handles given out in one run
    MAX_UP = 64,             // directory levels one parent walk climbs
    MAX_ENUMERATED = 4096,   // entries one enumeration looks at
};

// Guards the three containers below and the shared udev context, which libudev does not allow
// several threads to use at once. The public functions take it; the helpers, those named _locked
// above all, expect it to be held.
std::recursive_mutex lock;

// The entry at index i belongs to handle i + 1. Entries are never removed or moved to another
// index, which keeps a handle valid after an unplug and gives a device replugged at the same path
// its old handle.
struct table_entry {
    std::string syspath;
    std::string usb_path; // the USB device interface path last formed for it
};
std::vector<table_entry> table;
// The reverse of table, from path to handle. handle_locked adds to both together, and they must
// stay in step.
std::map<std::string, devnode> handles;
// parent_locked adds a path when it climbs from that controller's root hub. From then on
// kind_locked reports it as a node; before that it is unknown, even to the children of the anchor.
std::set<std::string> controllers; // controllers not on PCI, found from their root hubs

udev* context()
{
    // Created on first use and kept for the life of the process, since the device objects and
    // enumerations here are made from it.
    static udev* u = udev_new();
    return u;
}

std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* f, ...)
{
    // Longer results are cut at 1023 characters. Texts read from a device, such as serials and
    // disk names, are therefore joined with + outside this function.
    char buf[1024];
    va_list ap;
    va_start(ap, f);
    std::vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

std::string upper(std::string s)
{
    // The cast is required: passing a negative char to toupper is undefined.
    for (char& c : s) c = (char)std::toupper((unsigned char)c);
    return s;
}

std::string lower(std::string s)
{
    for (char& c : s) c = (char)std::tolower((unsigned char)c);
    return s;
}

std::string base_name(const std::string& p)
{
    size_t s = p.rfind('/');
    return s == std::string::npos ? p : p.substr(s + 1);
}

std::string dir_name(const std::string& p)
{
    // Gives an empty string at the top. The parent walks compare the path's length with that of
    // /sys/devices, so an empty result also ends them.
    size_t s = p.rfind('/');
    return s == std::string::npos || s == 0 ? std::string() : p.substr(0, s);
}

// The same hash the simulated PC uses for its generated instance texts, so a socket gets the
// same ids on both.
unsigned text_hash(const std::string& s)
{
    // This is 32-bit FNV-1a; the multiplication is meant to wrap. The mask leaves 28 bits, at most
    // seven hex digits. Changing anything here changes the generated instance ids.
    unsigned h = 2166136261u;
    for (unsigned char c : s) h = (h ^ c) * 16777619u;
    return h & 0x0fffffff;
}

// Owns one udev device reference for its scope. d is null when the device is gone, and the
// accessors then answer null or empty, so callers need not test it first. Copying is deleted
// because two owners would release the same reference twice.
struct device_ref {
    udev_device* d;
    explicit device_ref(const std::string& syspath) : d(udev_device_new_from_syspath(context(), syspath.c_str())) {}
    ~device_ref()
    {
        if (d) udev_device_unref(d);
    }
    device_ref(const device_ref&) = delete;
    device_ref& operator=(const device_ref&) = delete;
    // The returned pointer belongs to the device object and must not be used after this device_ref
    // ends. attr returns a copy, so it may be called on a temporary.
    const char* subsystem() const { return d ? udev_device_get_subsystem(d) : nullptr; }
    const char* devtype() const { return d ? udev_device_get_devtype(d) : nullptr; }
    // An attribute with surrounding blanks and line ends removed; empty when missing.
    std::string attr(const char* name) const
    {
        const char* v = d ? udev_device_get_sysattr_value(d, name) : nullptr;
        std::string s = v ? v : "";
        size_t a = s.find_first_not_of(" \t\r\n"), b = s.find_last_not_of(" \t\r\n");
        return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
    }
};

// A missing value compares as different, which lets a null subsystem or devtype be passed straight
// in.
bool is(const char* a, const char* b) { return a && std::strcmp(a, b) == 0; }

// Exactly digits hex digits (1..8), nothing else.
bool parse_hex(const std::string& s, size_t min_digits, size_t max_digits, unsigned* out)
{
    // A 0x prefix is allowed and does not count as digits, so "0x8086" passes a limit of four. The
    // output is written only on success, and callers that ignore the result rely on this to keep
    // their preset zero.
    size_t from = s.rfind("0x", 0) == 0 || s.rfind("0X", 0) == 0 ? 2 : 0;
    size_t n = s.size() - from;
    if (n < min_digits || n > max_digits) return false;
    unsigned v = 0;
    for (size_t i = from; i < s.size(); i++) {
        if (!std::isxdigit((unsigned char)s[i])) return false;
        v = v * 16 + (unsigned)(std::isdigit((unsigned char)s[i]) ? s[i] - '0' : std::tolower((unsigned char)s[i]) - 'a' + 10);
    }
    *out = v;
    return true;
}

bool parse_dec(const std::string& s, unsigned limit, unsigned* out)
{
    // Nine digits at most keeps the sum below 2^32, so the loop cannot overflow before the limit
    // is tested.
    if (s.empty() || s.size() > 9) return false;
    unsigned v = 0;
    for (char c : s) {
        if (!std::isdigit((unsigned char)c)) return false;
        v = v * 10 + (unsigned)(c - '0');
    }
    if (v > limit) return false;
    *out = v;
    return true;
}

// "pci0000:00": the domain and bus of a PCI root bus.
bool pci_root_bus(const std::string& base, unsigned* bus)
{
    unsigned domain = 0;
    // The length is tested first, so the fixed positions exist. For "pci0000:00" the domain is
    // checked for form but dropped, and the bus is 0.
    return base.size() == 10 && base.rfind("pci", 0) == 0 && base[7] == ':' &&
           parse_hex(base.substr(3, 4), 4, 4, &domain) && parse_hex(base.substr(8, 2), 2, 2, bus);
}

// "0000:00:14.0": (device << 16) | function.
bool pci_function_address(const std::string& base, unsigned* address)
{
    unsigned domain, bus, dev, fn;
    // Length and separators come first because the substr positions below depend on them. In the
    // example the device is hex 14, that is 20, so the address is 0x140000.
    if (base.size() != 12 || base[4] != ':' || base[7] != ':' || base[10] != '.') return false;
    if (!parse_hex(base.substr(0, 4), 4, 4, &domain) || !parse_hex(base.substr(5, 2), 2, 2, &bus) ||
        !parse_hex(base.substr(8, 2), 2, 2, &dev) || !parse_hex(base.substr(11, 1), 1, 1, &fn) || dev > 31 || fn > 7)
        return false;
    *address = (dev << 16) | fn;
    return true;
}

// "usb3": a root hub, and its bus number.
bool root_hub_name(const std::string& base, unsigned* bus)
{
    // A bare "usb" fails, because parse_dec refuses an empty string.
    return base.rfind("usb", 0) == 0 && parse_dec(base.substr(3), 255, bus);
}

// "1-2.3": the ports after the bus ("2.3"), and the last one.
bool usb_ports(const std::string& base, std::string* ports, unsigned* last)
{
    size_t dash = base.find('-');
    // A colon marks an interface such as "1-2:1.0", which is not a device.
    if (dash == std::string::npos || base.find(':') != std::string::npos) return false;
    std::string p = base.substr(dash + 1);
    size_t at = 0;
    unsigned port = 0;
    // The bound is <= so that a trailing dot yields one more, empty piece, which parse_dec
    // refuses. For "2.3" the pieces are 2 and 3, then the position is 4 and the loop ends. The
    // outputs are written after the whole text has passed.
    while (at <= p.size()) {
        size_t dot = p.find('.', at);
        if (dot == std::string::npos) dot = p.size();
        if (!parse_dec(p.substr(at, dot - at), 255, &port)) return false;
        at = dot + 1;
    }
    if (ports) *ports = p;
    if (last) *last = port;
    return true;
}

// The USB device a node belongs to (itself, or the nearest usb_device above), for ids.
std::string owning_usb_device(const std::string& syspath)
{
    std::string p = syspath;
    // sizeof counts the terminator, so the bound is the 12 characters of /sys/devices. The climb
    // ends when it reaches that directory.
    for (int up = 0; up < MAX_UP && p.size() > sizeof DEVICES - 1; up++, p = dir_name(p)) {
        device_ref d(p);
        if (is(d.subsystem(), "usb") && is(d.devtype(), "usb_device")) return p;
    }
    return "";
}

struct usb_ids {
    unsigned vid = 0, pid = 0, rev = 0;
    bool has_rev = false;
    std::string ports; // "2.3"
    std::string instance; // serial, or the generated text
};

// A serial number Windows accepts as the instance text: printable, no comma, not too long.
bool usable_serial(const std::string& s)
{
    if (s.empty() || s.size() > 126) return false;
    for (unsigned char c : s)
        if (c <= 0x20 || c >= 0x7F || c == ',') return false;
    return true;
}

// Collects what the id texts need from a USB device's directory. Unreadable vendor or product ids
// stay 0 and still give an id; a missing revision is recorded in has_rev, since 0000 would be a
// valid one.
usb_ids ids_of(const std::string& usb_device)
{
    usb_ids ids;
    device_ref d(usb_device);
    parse_hex(d.attr("idVendor"), 4, 4, &ids.vid);
    parse_hex(d.attr("idProduct"), 4, 4, &ids.pid);
    ids.has_rev = parse_hex(d.attr("bcdDevice"), 4, 4, &ids.rev);
    unsigned port = 0;
    // A root hub such as "usb1" has no port part, so its own name takes that place and the port
    // stays 0.
    if (!usb_ports(base_name(usb_device), &ids.ports, &port)) ids.ports = base_name(usb_device);
    std::string serial = d.attr("serial");
    // Without a usable serial the id comes from the socket: ports "2.3" give "6&", the hash,
    // "&0&3". The same device in another port then gets another id. sysfs_usb_device_path builds
    // this form too, and the two must match.
    ids.instance = usable_serial(serial) ? serial : fmt("6&%x&0&%u", text_hash(ids.ports), port);
    return ids;
}

int interface_count(const device_ref& usb_device)
{
    unsigned n = 0;
    // -1 means the count could not be read. kind_locked treats that like a single interface, while
    // class_locked treats it as not single.
    return parse_dec(usb_device.attr("bNumInterfaces"), 255, &n) ? (int)n : -1;
}

// Decides whether a path is a node and of which kind; the other functions build on it. The anchors
// and known controllers are recognised by path alone, before udev is asked, because they need not
// belong to a subsystem tested below.
sysfs_node_kind kind_locked(const std::string& syspath)
{
    if (syspath == DEVICES) return SYSFS_ANCHOR_OTHER;
    // The added slash keeps a sibling directory whose name merely starts with "devices" from
    // matching.
    if (syspath.rfind(std::string(DEVICES) + "/", 0) != 0) return SYSFS_NOT_A_NODE;
    std::string base = base_name(syspath);
    unsigned n = 0;
    if (pci_root_bus(base, &n)) return SYSFS_ANCHOR_PCI;
    if (controllers.count(syspath)) return SYSFS_CONTROLLER;
    device_ref d(syspath);
    if (!d.d) return SYSFS_NOT_A_NODE;
    const char* sub = d.subsystem();
    if (is(sub, "pci")) return SYSFS_PCI;
    if (is(sub, "hid")) return SYSFS_HID;
    // SCSI hosts and targets are not nodes, so the climb in parent_locked passes over them from
    // the disk to the USB node above.
    if (is(sub, "scsi")) return is(d.devtype(), "scsi_device") ? SYSFS_DISK : SYSFS_NOT_A_NODE;
    if (!is(sub, "usb")) return SYSFS_NOT_A_NODE;
    if (is(d.devtype(), "usb_device")) return SYSFS_USB_DEVICE;
    if (!is(d.devtype(), "usb_interface")) return SYSFS_NOT_A_NODE;
    // Only a composite device has a node per interface; CDC data goes with its control part.
    device_ref parent(dir_name(syspath));
    // A count of 1, or an unreadable one (-1), gives the interface no node of its own; whatever
    // lies below it then hangs directly off the device.
    if (interface_count(parent) <= 1) return SYSFS_NOT_A_NODE;
    return lower(d.attr("bInterfaceClass")) == "0a" ? SYSFS_NOT_A_NODE : SYSFS_USB_INTERFACE;
}

// Finds the node above by climbing directories until kind_locked accepts one. Anchors have no
// parent. May add to controllers, so even a plain parent query needs the lock.
int parent_locked(const std::string& syspath, std::string* parent)
{
    sysfs_node_kind k = kind_locked(syspath);
    if (k == SYSFS_NOT_A_NODE || k == SYSFS_ANCHOR_PCI || k == SYSFS_ANCHOR_OTHER) return 0;
    if (k == SYSFS_CONTROLLER) {
        *parent = DEVICES;
        return 1;
    }
    unsigned bus = 0;
    if (k == SYSFS_USB_DEVICE && root_hub_name(base_name(syspath), &bus)) {
        std::string up = dir_name(syspath);
        // A root hub's parent is the directory right above it. If that is not a PCI function, it
        // is recorded as a controller, which makes later kind queries on it succeed. Repeated
        // calls insert the same path without effect.
        if (kind_locked(up) != SYSFS_PCI) {
            // A root hub directly below /sys/devices would otherwise turn the anchor itself into a
            // controller.
            if (up.size() <= sizeof DEVICES - 1) return 0;
            controllers.insert(up);
        }
        *parent = up;
        return 1;
    }
    std::string p = dir_name(syspath);
    // Directories that are not nodes are skipped. For a HID device below "1-2/1-2:1.0" on a
    // single-interface device, the interface is passed over and "1-2" is the parent. /sys/devices
    // itself is not tried, so a path with no other node above it has no parent.
    for (int up = 0; up < MAX_UP && p.size() > sizeof DEVICES - 1; up++, p = dir_name(p)) {
        sysfs_node_kind pk = kind_locked(p);
        if (pk != SYSFS_NOT_A_NODE) {
            *parent = p;
            return 1;
        }
    }
    return 0;
}

// Compares syspaths with runs of digits as numbers, so port 10 follows port 9.
bool natural_less(const std::string& a, const std::string& b)
{
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (std::isdigit((unsigned char)a[i]) && std::isdigit((unsigned char)b[j])) {
            size_t i2 = i, j2 = j;
            while (i2 < a.size() && std::isdigit((unsigned char)a[i2])) i2++;
            while (j2 < b.size() && std::isdigit((unsigned char)b[j2])) j2++;
            std::string x = a.substr(i, i2 - i), y = b.substr(j, j2 - j);
            // Strips leading zeros but leaves one digit. For "000" the search finds nothing and
            // returns npos, so min picks size - 1 and "0" remains.
            x.erase(0, std::min(x.find_first_not_of('0'), x.size() - 1));
            y.erase(0, std::min(y.find_first_not_of('0'), y.size() - 1));
            // Without leading zeros the longer number is the larger: "10" has two digits and comes
            // after "9". Comparing text avoids converting, so long runs of digits cannot overflow.
            if (x.size() != y.size()) return x.size() < y.size();
            if (x != y) return x < y;
            i = i2;
            j = j2;
        } else {
            if (a[i] != b[j]) return a[i] < b[j];
            i++;
            j++;
        }
    }
    // One text has run out. The one with less left sorts first, so a directory precedes the paths
    // below it.
    return a.size() - i < b.size() - j;
}

// Present devices below syspath (itself excluded), at most MAX_ENUMERATED, optionally of one
// subsystem.
std::vector<std::string> descendants(const std::string& syspath, const char* subsystem)
{
    std::vector<std::string> out;
    device_ref top(syspath);
    if (!top.d) return out;
    udev_enumerate* e = udev_enumerate_new(context());
    if (!e) return out;
    udev_enumerate_add_match_parent(e, top.d);
    if (subsystem) udev_enumerate_add_match_subsystem(e, subsystem);
    // A failed scan gives an empty result, which callers cannot tell from a device with nothing
    // below it.
    if (udev_enumerate_scan_devices(e) >= 0) {
        udev_list_entry* l;
        udev_list_entry_foreach(l, udev_enumerate_get_list_entry(e))
        {
            if (out.size() >= MAX_ENUMERATED) break;
            std::string p = udev_list_entry_get_name(l);
            // The parent match returns the top device as well, so it is filtered out here.
            if (p != syspath) out.push_back(p);
        }
    }
    udev_enumerate_unref(e);
    return out;
}

// Expects the kind that kind_locked gave for the same path. The empty text for the default case is
// what sysfs_node_class turns into a failure.
std::string class_locked(const std::string& syspath, sysfs_node_kind k)
{
    switch (k) {
    case SYSFS_ANCHOR_PCI:
    case SYSFS_ANCHOR_OTHER: return GUID_SYSTEM;
    // The prefix covers the base class and subclass of USB controllers and leaves the programming
    // interface open, so "0x0c0330" matches too.
    case SYSFS_PCI: return lower(device_ref(syspath).attr("class")).rfind("0x0c03", 0) == 0 ? GUID_USB : GUID_SYSTEM;
    case SYSFS_CONTROLLER: return GUID_USB;
    case SYSFS_USB_DEVICE: {
        // A single-interface device's node is its function's: HID for the bootloader.
        device_ref d(syspath);
        if (interface_count(d) != 1) return GUID_USB;
        // The interface directory is named after the device, as in "1-2/1-2:1.0" for configuration
        // 1, interface 0. If it does not exist, the attribute is empty and the USB class is the
        // answer.
        device_ref in(syspath + "/" + base_name(syspath) + ":1.0");
        return lower(in.attr("bInterfaceClass")) == "03" ? GUID_HIDCLASS : GUID_USB;
    }
    case SYSFS_USB_INTERFACE: {
        std::string c = lower(device_ref(syspath).attr("bInterfaceClass"));
        // The CDC control interface stands for the port, since kind_locked gives the data
        // interface no node.
        return c == "02" ? GUID_PORTS : c == "03" ? GUID_HIDCLASS : GUID_USB;
    }
    case SYSFS_HID: return GUID_HIDCLASS;
    case SYSFS_DISK: return GUID_DISKDRIVE;
    default: return "";
    }
}

// The interface number of an interface node, or -1 (a single-interface device's function).
int interface_number(const std::string& syspath)
{
    // Starts at the node itself, so it serves both an interface and a HID node below one. Reaching
    // the USB device first means that no interface node lies between.
    std::string p = syspath;
    for (int up = 0; up < MAX_UP && p.size() > sizeof DEVICES - 1; up++, p = dir_name(p)) {
        sysfs_node_kind k = kind_locked(p);
        if (k == SYSFS_USB_DEVICE) return -1;
        if (k == SYSFS_USB_INTERFACE) {
            unsigned mi = 0;
            return parse_hex(device_ref(p).attr("bInterfaceNumber"), 1, 2, &mi) ? (int)mi : -1;
        }
    }
    return -1;
}

std::string usb_path_locked(const std::string& syspath)
{
    usb_ids ids = ids_of(syspath);
    return fmt("\\\\?\\usb#vid_%04x&pid_%04x#", ids.vid, ids.pid) + lower(ids.instance) +
           "#" + lower(SYSFS_GUID_USB_DEVICE_IFACE);
}

devnode handle_locked(const std::string& syspath)
{
    auto it = handles.find(syspath);
    if (it != handles.end()) return it->second;
    // Zero is never a valid handle, so it can report a full table. Paths that already have a
    // handle are still found above.
    if (table.size() >= MAX_NODES) return 0;
    table.push_back(table_entry{syspath, ""});
    // Read after the push, so the first handle is 1 and table[h - 1] is its entry.
    devnode h = (devnode)table.size();
    handles[syspath] = h;
    return h;
}

std::string blank_to_underscore(std::string s)
{
    for (char& c : s)
        if (c == ' ') c = '_';
    return s;
}

} // namespace

// Gives the path's handle, making one when it is new. The path is not checked, so a handle says
// nothing about whether the device is present.
devnode sysfs_node_handle(const std::string& syspath)
{
    std::lock_guard<std::recursive_mutex> hold(lock);
    return handle_locked(syspath);
}

int sysfs_node_syspath(devnode node, std::string* syspath)
{
    std::lock_guard<std::recursive_mutex> hold(lock);
    // Rejects zero and numbers not yet given out. Success means the path is known, not that the
    // device is there; callers add sysfs_node_kind_of for that.
    if (node == 0 || node > table.size()) return 0;
    *syspath = table[node - 1].syspath;
    return 1;
}

sysfs_node_kind sysfs_node_kind_of(const std::string& syspath)
{
    std::lock_guard<std::recursive_mutex> hold(lock);
    return kind_locked(syspath);
}

int sysfs_node_parent(const std::string& syspath, std::string* parent)
{
    std::lock_guard<std::recursive_mutex> hold(lock);
    return parent_locked(syspath, parent);
}

// The children are derived from the parent relation, so the two directions agree. The result is
// sorted because callers take the first child and the next sibling by position.
std::vector<std::string> sysfs_node_children(const std::string& syspath)
{
    std::lock_guard<std::recursive_mutex> hold(lock);
    std::vector<std::string> out;
    sysfs_node_kind k = kind_locked(syspath);
    if (k == SYSFS_NOT_A_NODE) return out;
    // PCI anchors have no parent, so they are not listed here; the children of this anchor are the
    // controllers recorded so far.
    if (k == SYSFS_ANCHOR_OTHER) {
        out.assign(controllers.begin(), controllers.end());
    } else {
        for (const std::string& d : descendants(syspath, nullptr)) {
            std::string up;
            // The scan returns devices at any depth, so asking for each one's own parent picks the
            // direct children. A device behind a hub is left to that hub.
            if (kind_locked(d) != SYSFS_NOT_A_NODE && parent_locked(d, &up) && up == syspath) out.push_back(d);
        }
    }
    std::sort(out.begin(), out.end(), natural_less);
    return out;
}

// Builds the id from the bus, the device and an instance part, in the form used for that kind of
// node. Ids that cannot be read appear as zeros, since the parsers leave the preset value alone.
int sysfs_node_instance_id(const std::string& syspath, std::string* id)
{
    std::lock_guard<std::recursive_mutex> hold(lock);
    sysfs_node_kind k = kind_locked(syspath);
    std::string base = base_name(syspath);
    unsigned n = 0;
    switch (k) {
    case SYSFS_ANCHOR_PCI:
        pci_root_bus(base, &n);
        *id = fmt("ACPI\\PNP0A08\\%X", n);
        return 1;
    case SYSFS_ANCHOR_OTHER: *id = "ROOT\\SYSTEM\\0000"; return 1;
    case SYSFS_CONTROLLER: *id = "PLATFORM\\" + upper(base); return 1;
    case SYSFS_PCI: {
        device_ref d(syspath);
        unsigned ven = 0, dev = 0, sv = 0, sd = 0, rev = 0, address = 0;
        parse_hex(d.attr("vendor"), 1, 4, &ven);
        parse_hex(d.attr("device"), 1, 4, &dev);
        parse_hex(d.attr("subsystem_vendor"), 1, 4, &sv);
        parse_hex(d.attr("subsystem_device"), 1, 4, &sd);
        parse_hex(d.attr("revision"), 1, 2, &rev);
        // The subsystem device goes before the subsystem vendor. The hash of the parent directory
        // separates equal slots behind different bridges. The last byte packs device and function:
        // 14.0 is (20 << 3) | 0, printed as A0.
        pci_function_address(base, &address);
        *id = fmt("PCI\\VEN_%04X&DEV_%04X&SUBSYS_%04X%04X&REV_%02X\\3&%X&0&%02X", ven, dev, sd, sv, rev,
                  text_hash(dir_name(syspath)), ((address >> 16) << 3) | (address & 7));
        return 1;
    }
    case SYSFS_USB_DEVICE: {
        // Tested first, because a root hub is a usb_device too and would otherwise get an ordinary
        // vendor and product id.
        if (root_hub_name(base, &n)) {
            unsigned speed = 0;
            // The speed is in Mbit/s, so 480 gives ROOT_HUB20 and 5000 gives ROOT_HUB30. An
            // unreadable speed stays 0 and counts as the slower kind.
            parse_dec(device_ref(syspath).attr("speed"), 1000000, &speed);
            *id = fmt("USB\\ROOT_HUB%s\\4&%X&0&0", speed >= 5000 ? "30" : "20", text_hash(syspath));
            return 1;
        }
        usb_ids ids = ids_of(syspath);
        *id = fmt("USB\\VID_%04X&PID_%04X\\", ids.vid, ids.pid) + ids.instance;
        return 1;
    }
    case SYSFS_USB_INTERFACE: {
        // An interface directory does not hold the vendor and product ids, so they come from the
        // device above. The interface number appears twice, in hex and in decimal: number 10 gives
        // MI_0A and ends in 0010.
        usb_ids ids = ids_of(owning_usb_device(syspath));
        int mi = interface_number(syspath);
        *id = fmt("USB\\VID_%04X&PID_%04X&MI_%02X\\7&%x&0&%04d", ids.vid, ids.pid, (unsigned)mi & 0xFF,
                  text_hash(ids.ports), mi);
        return 1;
    }
    case SYSFS_HID: {
        usb_ids ids = ids_of(owning_usb_device(syspath));
        int mi = interface_number(syspath);
        // A HID node whose interface is not a node has no MI part. Adding mi + 1 to the hash below
        // separates the HID nodes of different interfaces of one device: none adds 0, interface 0
        // adds 1.
        std::string head = mi < 0 ? fmt("HID\\VID_%04X&PID_%04X\\", ids.vid, ids.pid)
                                  : fmt("HID\\VID_%04X&PID_%04X&MI_%02X\\", ids.vid, ids.pid, (unsigned)mi);
        *id = head + fmt("8&%X&0&0000", text_hash(ids.ports) + (unsigned)(mi + 1));
        return 1;
    }
    case SYSFS_DISK: {
        // The names are read from the disk and the instance from its USB device. attr removes the
        // padding around the names first, so just inner blanks become underscores: "Flash Disk"
        // gives FLASH_DISK.
        device_ref d(syspath);
        usb_ids ids = ids_of(owning_usb_device(syspath));
        *id = "USBSTOR\\DISK&VEN_" + upper(blank_to_underscore(d.attr("vendor"))) + "&PROD_" +
              upper(blank_to_underscore(d.attr("model"))) + "&REV_" + upper(blank_to_underscore(d.attr("rev"))) +
              "\\" + ids.instance + "&0";
        return 1;
    }
    default: return 0;
    }
}

int sysfs_node_class(const std::string& syspath, std::string* guid_text)
{
    std::lock_guard<std::recursive_mutex> hold(lock);
    *guid_text = class_locked(syspath, kind_locked(syspath));
    // A path that is not a node has no class text, so this also fails for a device that is gone.
    return !guid_text->empty();
}

int sysfs_node_address(const std::string& syspath, unsigned* address)
{
    std::lock_guard<std::recursive_mutex> hold(lock);
    std::string base = base_name(syspath);
    unsigned n = 0;
    switch (kind_locked(syspath)) {
    case SYSFS_ANCHOR_PCI: return pci_root_bus(base, address);
    case SYSFS_ANCHOR_OTHER: *address = 0xFFFF; return 1;
    case SYSFS_PCI: return pci_function_address(base, address);
    case SYSFS_CONTROLLER: {
        unsigned lowest = 0;
        bool found = false;
        // A controller may carry several root hubs, such as usb1 and usb2; the lowest bus number,
        // here 1, stands for it. The directory test leaves out devices further down. With no root
        // hub the call fails.
        for (const std::string& d : descendants(syspath, "usb"))
            if (dir_name(d) == syspath && root_hub_name(base_name(d), &n) && (!found || n < lowest)) {
                lowest = n;
                found = true;
            }
        *address = lowest;
        return found;
    }
    case SYSFS_USB_DEVICE:
        if (root_hub_name(base, &n)) {
            *address = 0;
            return 1;
        }
        // The address is the last port in the name, the socket on the nearest hub: "1-2.3" gives
        // 3.
        return usb_ports(base, nullptr, address);
    case SYSFS_USB_INTERFACE: {
        int mi = interface_number(syspath);
        if (mi < 0) return 0;
        *address = (unsigned)mi;
        return 1;
    }
    default: return 0;
    }
}

int sysfs_node_hardware_ids(const std::string& syspath, std::vector<std::string>* ids)
{
    std::lock_guard<std::recursive_mutex> hold(lock);
    sysfs_node_kind k = kind_locked(syspath);
    if (k != SYSFS_USB_DEVICE && k != SYSFS_USB_INTERFACE && k != SYSFS_HID) return 0;
    usb_ids u = ids_of(owning_usb_device(syspath));
    // A device node describes the whole device, so it gets no interface number.
    int mi = k == SYSFS_USB_DEVICE ? -1 : interface_number(syspath);
    std::string bus = k == SYSFS_HID ? "HID" : "USB";
    std::string head = fmt("%s\\VID_%04X&PID_%04X", bus.c_str(), u.vid, u.pid);
    std::string tail = mi >= 0 && k == SYSFS_USB_INTERFACE ? fmt("&MI_%02X", (unsigned)mi) : "";
    ids->clear();
    // The more specific id comes first: USB\VID_1234&PID_0001&REV_0100&MI_00, then the same
    // without REV. If the revision cannot be read, the second is the whole list.
    if (u.has_rev) ids->push_back(head + fmt("&REV_%04X", u.rev) + tail);
    ids->push_back(head + tail);
    return 1;
}

int sysfs_node_location_info(const std::string& syspath, std::string* text)
{
    std::lock_guard<std::recursive_mutex> hold(lock);
    sysfs_node_kind k = kind_locked(syspath);
    if (k != SYSFS_USB_DEVICE && k != SYSFS_USB_INTERFACE) return 0;
    // An interface reports the socket of its device. A root hub has no port in its name, so it has
    // no location and fails below.
    std::string dev = owning_usb_device(syspath);
    unsigned port = 0, hub = 0;
    if (!usb_ports(base_name(dev), nullptr, &port)) return 0;
    // The hub's number: the device number the kernel gave the hub above (a root hub's is 1).
    if (!parse_dec(device_ref(dir_name(dev)).attr("devnum"), 9999, &hub)) return 0;
    *text = fmt("Port_#%04u.Hub_#%04u", port, hub);
    return 1;
}

int sysfs_node_port_name(const std::string& syspath, std::string* tty_node)
{
    std::lock_guard<std::recursive_mutex> hold(lock);
    // Limits the search to nodes of the Ports class, so a tty found below some other node is not
    // taken for a port name.
    if (class_locked(syspath, kind_locked(syspath)) != GUID_PORTS) return 0;
    for (const std::string& t : descendants(syspath, "tty")) {
        device_ref d(t);
        const char* node = d.d ? udev_device_get_devnode(d.d) : nullptr;
        // The first tty with a device node wins; entries without one cannot be opened and are
        // passed over.
        if (node) {
            *tty_node = node;
            return 1;
        }
    }
    return 0;
}

// The nearest node at or above syspath.
static std::string node_at_or_above(const std::string& syspath)
{
    std::string p = syspath;
    // Unlike parent_locked, this tests the given path itself first. The caller must hold the lock.
    for (int up = 0; up < MAX_UP && p.size() > sizeof DEVICES - 1; up++, p = dir_name(p))
        if (kind_locked(p) != SYSFS_NOT_A_NODE) return p;
    return "";
}

// Scans one subsystem and pairs each device's path with the node it belongs to. Returns 0 when the
// scan fails; finding nothing is a success with an empty list. For USB devices the path is the
// Windows form, for the others the device node.
int sysfs_interfaces(int which, std::vector<sysfs_interface>* out)
{
    std::lock_guard<std::recursive_mutex> hold(lock);
    out->clear();
    udev_enumerate* e = udev_enumerate_new(context());
    if (!e) return 0;
    // Any value other than the first three means ttys, so callers must refuse unknown values
    // themselves.
    const char* subsystem = which == SYSFS_IFACE_USB_DEVICE ? "usb"
                            : which == SYSFS_IFACE_HID      ? "hidraw"
                            : which == SYSFS_IFACE_DISK     ? "block" : "tty";
    udev_enumerate_add_match_subsystem(e, subsystem);
    if (which == SYSFS_IFACE_USB_DEVICE) udev_enumerate_add_match_property(e, "DEVTYPE", "usb_device");
    if (which == SYSFS_IFACE_DISK) udev_enumerate_add_match_property(e, "DEVTYPE", "disk");
    if (udev_enumerate_scan_devices(e) < 0) {
        udev_enumerate_unref(e);
        return 0;
    }
    std::vector<std::string> paths;
    udev_list_entry* l;
    udev_list_entry_foreach(l, udev_enumerate_get_list_entry(e))
    {
        if (paths.size() >= MAX_ENUMERATED) break;
        paths.push_back(udev_list_entry_get_name(l));
    }
    udev_enumerate_unref(e);
    // Sorted by path with numbers in numeric order, so the list does not depend on the order udev
    // returns.
    std::sort(paths.begin(), paths.end(), natural_less);
    for (const std::string& p : paths) {
        unsigned bus = 0;
        if (which == SYSFS_IFACE_USB_DEVICE) {
            // Root hubs are hubs' interfaces on Windows, not USB devices'.
            if (root_hub_name(base_name(p), &bus) || kind_locked(p) != SYSFS_USB_DEVICE) continue;
            std::string path = usb_path_locked(p);
            devnode h = handle_locked(p);
            if (!h) continue; // the table is full: no node to list it with
            // Remembered so that sysfs_usb_device_path can still give the same text once the
            // device is unplugged and its serial can no longer be read.
            table[h - 1].usb_path = path;
            out->push_back(sysfs_interface{path, p});
            continue;
        }
        device_ref d(p);
        const char* node = d.d ? udev_device_get_devnode(d.d) : nullptr;
        if (!node) continue;
        // Starts one directory up, as the tty, hidraw or block device is not itself a node. A tty
        // at "1-2:1.0/tty/ttyACM0" leads to "1-2:1.0". Virtual ttys have no node above them and
        // drop out.
        std::string owner = node_at_or_above(dir_name(p));
        if (owner.empty()) continue;
        sysfs_node_kind k = kind_locked(owner);
        // These tests drop devices of the right subsystem whose nearest node is of another kind,
        // such as a disk that is not behind a SCSI device.
        if (which == SYSFS_IFACE_HID && k != SYSFS_HID) continue;
        if (which == SYSFS_IFACE_DISK && k != SYSFS_DISK) continue;
        if (which == SYSFS_PORTS_DEVICES && class_locked(owner, k) != GUID_PORTS) continue;
        out->push_back(sysfs_interface{node, owner});
    }
    return 1;
}

// Gives the interface path of a USB device that may already be gone, trying in turn the path
// remembered at listing, the attributes of the present device, and a text built from the
// arguments.
std::string sysfs_usb_device_path(const std::string& syspath, const char* product)
{
    std::lock_guard<std::recursive_mutex> hold(lock);
    auto it = handles.find(syspath);
    // Taken before looking at the device, so a removal is reported under the same text as the
    // listing.
    if (it != handles.end() && !table[it->second - 1].usb_path.empty()) return table[it->second - 1].usb_path;
    device_ref d(syspath);
    if (d.d) return usb_path_locked(syspath);
    unsigned vid = 0, pid = 0;
    // Reads the first two hex fields: "1234/1/100" gives vendor 1234 and product 0001. Without the
    // text, or with an unreadable one, the missing numbers stay 0.
    if (product) std::sscanf(product, "%x/%x", &vid, &pid);
    std::string ports;
    unsigned port = 0;
    usb_ports(base_name(syspath), &ports, &port);
    // The serial of an absent device is unknown, so the instance takes the socket form that ids_of
    // uses for devices without one. The masks keep the ids to four digits, since %x accepts longer
    // numbers.
    return fmt("\\\\?\\usb#vid_%04x&pid_%04x#6&%x&0&%u#", vid & 0xFFFF, pid & 0xFFFF, text_hash(ports), port) +
           lower(SYSFS_GUID_USB_DEVICE_IFACE);
}
