// The scan: present devices against the kept records, removals, port association, and the
// announcements to the program's hooks.
#include "board_ids.h"
#include "devtree_walk.h"
#include "id_text.h"
#include "port_assoc.h"
#include "platform/device_lists.h"
#include "runtime/run_log.h"

#include <cstdlib>
#include <cstring>

// Keeps a linked list of records for the present USB devices whose path carries the QUIBEX_VID
// vendor id, and brings it up to date on each call of update_usb_device. A scan clears the seen
// marks, matches or creates a record for each listed device, frees the records left unmarked, then
// looks for ports and announces the changed records. The list head and the scan_news counter are
// shared by the scan functions with no locking here.
static usb_device* registry_head = nullptr;
// Counts records added or whose node list changed in the current scan; removals do not raise it.
static int scan_news = 0;

// Hands out the live list, not a copy, so a pointer kept from it may dangle after the next
// update_usb_device.
usb_device* usb_registry_records(void) { return registry_head; }

void usb_announce_location(const char* loc)
{
    for (usb_device* r = registry_head; r; r = r->next)
        if (std::strcmp(r->loc, loc) == 0) usb_add(r);
}

// Searches the collected node lists, not the record's own devinst field, and returns the first
// match in list order.
usb_device* find_record_by_devinst(devnode node)
{
    for (usb_device* r = registry_head; r; r = r->next)
        for (int i = 0; i < r->devinst_count; ++i)
            if (r->devinst_list[i] == node) return r;
    return nullptr;
}

// Copies into a fixed field, cut at its size.
static void copy_text(char* dst, const char* src, size_t size)
{
    // Size must be at least 1, as one byte is kept for the terminator: with size 4, "abcdef"
    // becomes "abc".
    size_t n = 0;
    while (n < size - 1 && src[n]) ++n;
    std::memcpy(dst, src, n);
    dst[n] = 0;
}

static void find_port(usb_device* rec)
{
    if (rec->vid == QUIBEX_VID && rec->pid == BOOTLOADER_PID) {
        hiddev_from_devinst_list(rec, 0);
        return;
    }
    // A negative result means the id pair has no emulated serial interface, so a COM port is
    // looked up instead; zero is a valid interface number.
    int e = emulated_serial_interface(rec->vid, rec->pid);
    if (e >= 0)
        hiddev_from_devinst_list(rec, e);
    else
        comport_from_devinst_list(rec);
}

// All four values must match. A device that comes back at another location therefore gets a new
// record, and its old one stays unseen and is removed in the same scan.
static usb_device* find_known(devnode node, const char* path, const char* loc, const char* info)
{
    for (usb_device* r = registry_head; r; r = r->next)
        if (r->devinst == node && std::strcmp(r->dev_path, path) == 0 && std::strcmp(r->loc, loc) == 0 &&
            std::strcmp(r->location_info, info) == 0)
            return r;
    return nullptr;
}

static void log_node_list(const devnode* nodes, const platform_guid* classes, int count)
{
    for (int i = 0; i < count; ++i) log_echo("    %08lX  %s\n", (unsigned long)nodes[i], classguid_name(classes[i]));
}

// A known device: its node lists are collected again and, when they differ, replace the old.
static void recheck_known(usb_device* rec)
{
    rec->seen = 1;
    static usb_device scratch;
    // The scratch record is static and still holds the previous call's nodes, so its count must be
    // reset before collecting.
    scratch.devinst_count = 0;
    collect_devinst_list(&scratch, rec->devinst);
    // Order matters: the same nodes in a different sequence count as a change.
    int same = scratch.devinst_count == rec->devinst_count;
    for (int i = 0; same && i < rec->devinst_count; ++i)
        same = scratch.devinst_list[i] == rec->devinst_list[i] &&
               guid_equal(scratch.classguid_list[i], rec->classguid_list[i]);
    if (same) return;
    if (log_verbose) {
        log_echo("update_usb_device, devinst list change\n");
        log_echo("  old count: %d\n", rec->devinst_count);
        log_node_list(rec->devinst_list, rec->classguid_list, rec->devinst_count);
        log_echo("  new count: %d\n", scratch.devinst_count);
        log_node_list(scratch.devinst_list, scratch.classguid_list, scratch.devinst_count);
    } else {
        log_echo("update_usb_device, devinst list change, old had %d, new has %d\n", rec->devinst_count,
                 scratch.devinst_count);
    }
    rec->devinst_count = scratch.devinst_count;
    std::memcpy(rec->devinst_list, scratch.devinst_list, sizeof rec->devinst_list);
    std::memcpy(rec->classguid_list, scratch.classguid_list, sizeof rec->classguid_list);
    // A port already found is kept even though the node list changed.
    if (!record_has_port(rec)) find_port(rec);
    rec->changed = 1;
    ++scan_news;
}

// A device without a record: its identity is read and, when complete, it gets one.
static void found_usb_device(device_list* list, const char* path, devnode node, const platform_guid& cls,
                             const char* loc, const char* info)
{
    static char hwid[2048 + 2];
    std::memset(hwid, 0, sizeof hwid);
    // The two bytes beyond the 2048 offered to the read stay zero, so the text is always
    // terminated.
    if (!device_property(list, DEVICE_PROP_HARDWAREID, hwid, 2048)) return;
    log_echo("found_usb_device, id=%s\n", path);
    log_echo("found_usb_device, loc=%s    %s\n", loc, info);
    log_echo("found_usb_device, hwid=%s\n", hwid);
    log_echo("found_usb_device, devinst=%08lx\n", (unsigned long)node);
    uint32_t pid = 0, rev = 0;
    char serial[USB_SERIAL_SIZE];
    // A device with an incomplete identity gets no record, so it is examined afresh on the next
    // scan.
    if (!board_identity_from_ids(path, hwid, &pid, &rev, serial, sizeof serial)) return;
    usb_device* rec = (usb_device*)std::calloc(1, sizeof(usb_device));
    if (!rec) return;
    copy_text(rec->dev_path, path, sizeof rec->dev_path);
    copy_text(rec->serial, serial, sizeof rec->serial);
    rec->vid = QUIBEX_VID;
    rec->pid = (int)pid;
    rec->ver = (int)rev;
    rec->serial_number = serial_number_value(rec->serial, QUIBEX_VID, rec->pid);
    rec->board_code = board_code_from_bcd(QUIBEX_VID, rec->pid, rec->ver);
    rec->devinst = node;
    rec->class_guid = cls;
    copy_text(rec->loc, loc, sizeof rec->loc);
    copy_text(rec->location_info, info, sizeof rec->location_info);
    // New records go to the front, so devices found as A then B are later announced as B then A.
    rec->next = registry_head;
    registry_head = rec;
    rec->seen = 1;
    log_echo("add: loc=%s, class=%s, vid=%04X, pid=%04X, ver=%04X, serial=%s, dev=%s\n", rec->loc,
             classguid_name(rec->class_guid), rec->vid, rec->pid, rec->ver, rec->serial, rec->dev_path);
    if (log_verbose) dump_devnode_tree(node, 6);
    rec->devinst_count = 0;
    // Must come before find_port, which searches the node list filled here.
    collect_devinst_list(rec, node);
    find_port(rec);
    rec->changed = 1;
    log_echo("found_usb_device complete\n");
    ++scan_news;
}

// One member of the USB device interface list.
static void scan_member(device_list* list, int index)
{
    unsigned size = 0;
    if (!device_interface_detail_size(list, index, &size)) return;
    void* detail = iface_detail_reserve(size);
    if (!detail) return;
    const char* path = nullptr;
    devnode node = 0;
    platform_guid cls{};
    if (!device_interface_detail(list, index, detail, size, &path, &node, &cls)) return;
    uint32_t vid = 0;
    if (!find_hex_field(path, "vid_", &vid, 4, nullptr) || vid != QUIBEX_VID) return;
    // A longer path would be cut when stored, would never match in find_known, and the device
    // would be added again on every scan.
    if (std::strlen(path) > USB_DEV_PATH_SIZE - 1) return;
    char info[USB_LOCATION_INFO_SIZE] = {};
    int read = device_property(list, DEVICE_PROP_LOCATION_INFORMATION, info, sizeof info);
    location_info_text(info, sizeof info, read);
    char loc[USB_LOC_SIZE] = {};
    // With no location string from the tree, the location information text stands in for it.
    if (usb_location(node, loc) == 0) copy_text(loc, info, sizeof loc);
    usb_device* known = find_known(node, path, loc, info);
    if (known)
        recheck_known(known);
    else
        found_usb_device(list, path, node, cls, loc, info);
}

void update_usb_device(int /*flag*/)
{
    for (usb_device* r = registry_head; r; r = r->next) r->seen = 0;
    scan_news = 0;

    device_list* list = device_interfaces_present(DEVICE_IFACE_USB_DEVICE);
    if (list) {
        for (int i = 0; device_list_interface(list, i); ++i) scan_member(list, i);
        device_list_close(list);
    }

    // Link points at the pointer leading to the current record, so the head is unlinked like any
    // other. The remove hook runs while the record is still intact, and next is read before the
    // free.
    for (usb_device** link = &registry_head; *link;) {
        usb_device* r = *link;
        if (r->seen) {
            link = &r->next;
            continue;
        }
        log_echo("remove: loc=%s\n", r->loc);
        usb_remove(r);
        *link = r->next;
        std::free(r);
    }

    // One record without a port is enough to run the enumeration again, even when nothing is new.
    // An empty list counts as all having ports.
    int all_have_ports = 1;
    for (usb_device* r = registry_head; r; r = r->next)
        if (!record_has_port(r)) all_have_ports = 0;
    if (scan_news == 0 && all_have_ports) {
        log_echo("nothing new, skipping HID & Ports enum\n");
        return;
    }

    scan_hid_interfaces();
    scan_ports_class();

    // Announcing waits until the port scans are done, so the hook sees the final port text or the
    // placeholder. Clearing changed keeps the next scan from announcing the same record again.
    for (usb_device* r = registry_head; r; r = r->next) {
        if (!r->changed) continue;
        if (!r->port[0]) std::strcpy(r->port, "[no_device]");
        usb_add(r);
        r->changed = 0;
    }
}
