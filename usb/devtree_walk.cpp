// The device tree as the registry reads it.
#include "devtree_walk.h"

#include "id_text.h"
#include "platform/host_system.h"
#include "platform/regkey.h"
#include "runtime/run_log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Reads the device tree through entry points bound at run time: it turns a node into a location
// text, gathers a node and its descendants into a record's lists, and prints subtrees to standard
// error. usb_registry_init has to run first, because the have_ flags it sets start at 0, and while
// they are 0 usb_location gives up and the collection stores all-zero class GUIDs. The collecting
// and dumping recursions each pass one visit counter down by pointer, so the limit covers the
// whole walk and not each branch.
int query_bootloader_code = 0;
int have_get_property = 0;
int have_open_key = 0;

void usb_registry_init(int flag)
{
    query_bootloader_code = flag;
    devtree_binding found{};
    devtree_bind(&found);
    // A flag is set only when the library loaded as well, so later code can test the flag alone.
    have_get_property = found.cfgmgr32_loaded && found.get_property_found;
    have_open_key = found.cfgmgr32_loaded && found.open_key_found;
    if (found.cfgmgr32_loaded) {
        log_echo("LoadLibrary cfgmgr32 ok\n");
        if (!have_open_key) log_echo("missing Open_DevNode_Key\n");
        if (!have_get_property) log_echo("missing Get_DevNode_Registry_Property\n");
    }
    if (found.ntdll_loaded) {
        log_echo("LoadLibrary ntdll ok\n");
        if (!found.nt_query_key_found) log_echo("missing NtQueryKey\n");
    }
}

void usb_require_devices(void)
{
    char why[512];
    if (host_devices_reachable(why, sizeof why)) return;
    std::fputs(why, stderr);
    std::fflush(stderr);
    std::exit(1);
}

namespace {

// Reads a node's class as a wide GUID text into units (one more unit than size_bytes holds,
// kept zero, so the text always ends). The CONFIGRET of the read.
long read_class_text(devnode node, uint16_t* units, unsigned size_bytes)
{
    std::memset(units, 0, size_bytes + 2);
    unsigned len = size_bytes;
    return devtree_get_property(node, DEVTREE_PROP_CLASSGUID, units, &len);
}

int is_anchor_class(const platform_guid& g)
{
    return guid_equal(g, GUID_CLASS_SYSTEM) || guid_equal(g, GUID_CLASS_COMPUTER);
}

}  // namespace

// Climbs first and writes on the way back. The recursion stops at the first System or Computer
// node, which writes "usb:" and its address; each node below it then appends "/" and its own
// address in hex. Addresses 0, 2 and 3 from the anchor down give "usb:0/2/3". The returned length
// is where the next level appends, and a 0 from any level becomes the result of the whole walk.
static int location_from(devnode node, char* buffer, int climbed)
{
    uint16_t text[64 + 1];
    if (read_class_text(node, text, 128) != 0) return 0;
    platform_guid cls;
    if (!string2guid(text, &cls)) return 0;
    unsigned address = 0, len = sizeof address;
    if (devtree_get_property(node, DEVTREE_PROP_ADDRESS, &address, &len) != 0) return 0;
    // A text that would not fit is no location: the caller falls back to its other text.
    if (is_anchor_class(cls)) {
        int n = std::snprintf(buffer, USB_LOC_SIZE, "usb:%lX", (unsigned long)address);
        return n > 0 && n < USB_LOC_SIZE ? n : 0;
    }
    devnode parent;
    if (climbed >= DEVTREE_WALK_UP || !devtree_parent(node, &parent)) return 0;
    int p = location_from(parent, buffer, climbed + 1);
    if (p == 0) return 0;
    int n = std::snprintf(buffer + p, (size_t)(USB_LOC_SIZE - p), "/%lX", (unsigned long)address);
    if (n <= 0 || p + n >= USB_LOC_SIZE) {
        // snprintf may have left a cut-off piece here, so the text goes back to the parent's part.
        // The buffer is then not empty although the result is 0, so callers must go by the length.
        buffer[p] = 0;
        return 0;
    }
    return p + n;
}

int usb_location(devnode node, char* buffer)
{
    if (!have_get_property) return 0;
    return location_from(node, buffer, 0);
}

// visits counts the nodes this collection has reached, stored or not.
static void collect_from(usb_device* rec, devnode node, int* visits)
{
    int i = rec->devinst_count;
    // Stored without a check: the list needs a free slot on entry. Both recursive calls below test
    // for one first.
    rec->devinst_list[i] = node;
    platform_guid cls{};
    if (have_get_property) {
        uint16_t text[512 + 1];
        // A class that cannot be read or parsed is kept as a zero GUID, not skipped, so both lists
        // stay aligned by index; comport_from_devinst_list relies on that.
        if (read_class_text(node, text, 1024) != 0 || !string2guid(text, &cls)) cls = platform_guid{};
    }
    rec->classguid_list[i] = cls;
    rec->devinst_count = i + 1;
    devnode child;
    if (++*visits > DEVTREE_WALK_NODES || !devtree_child(node, &child)) return;
    if (rec->devinst_count < USB_DEVINST_MAX) collect_from(rec, child, visits);
    // Siblings are walked even once the lists are full; only the stores stop.
    devnode sibling;
    while (++*visits <= DEVTREE_WALK_NODES && devtree_sibling(child, &sibling)) {
        if (rec->devinst_count < USB_DEVINST_MAX) collect_from(rec, sibling, visits);
        child = sibling;
    }
}

// The count is not reset here, so a second call for the same record appends after the first.
void collect_devinst_list(usb_device* rec, devnode node)
{
    int visits = 0;
    collect_from(rec, node, &visits);
}

static void dump_node(devnode node, int indent)
{
    std::fprintf(stderr, "%*s%08lX", indent, "", (unsigned long)node);
    platform_guid cls{};
    int parsed = 0;
    if (have_get_property) {
        uint16_t text[512 + 1];
        long r = read_class_text(node, text, 1024);
        if (r != 0) {
            std::fprintf(stderr, ", R=%ld", r);
        } else if (string2guid(text, &cls)) {
            parsed = 1;
            std::fprintf(stderr, ", class=%s", classguid_name(cls));
        } else {
            std::fputs(", class unparsable=", stderr);
            for (int i = 0; text[i]; ++i) std::fputc((char)(text[i] & 0xFF), stderr);
        }
    }
    // Only a node of the Ports class has its hardware key opened, since that is where PortName is
    // looked for.
    if (parsed && guid_equal(cls, GUID_CLASS_PORTS) && have_open_key) {
        reg_key* key = nullptr;
        long r = devtree_open_hardware_key(node, &key);
        if (r != 0) {
            std::fprintf(stderr, ", r=%ld", r);
        } else {
            char name[128];
            unsigned size = sizeof name;
            if (reg_query_string(key, "PortName", name, &size)) std::fprintf(stderr, ", portname=%s", name);
            reg_close_key(key);
        }
    }
    char id[256] = {};
    if (!devtree_device_id(node, id, sizeof id)) id[0] = 0;
    id[sizeof id - 1] = 0;
    std::fprintf(stderr, ", id=%s\n", id);
}

static void dump_from(devnode node, int indent, int depth, int* visits)
{
    dump_node(node, indent);
    devnode child;
    // The node's own line is already out when the limits are tested, so a node at the depth limit
    // is still printed and only its children are left out.
    if (depth >= DEVTREE_WALK_DEPTH || ++*visits > DEVTREE_WALK_NODES || !devtree_child(node, &child)) return;
    dump_from(child, indent + 2, depth + 1, visits);
    devnode sibling;
    while (++*visits <= DEVTREE_WALK_NODES && devtree_sibling(child, &sibling)) {
        dump_from(sibling, indent + 4, depth + 1, visits);
        child = sibling;
    }
}

void dump_devnode_tree(devnode node, int indent)
{
    int visits = 0;
    dump_from(node, indent, 0, &visits);
}
