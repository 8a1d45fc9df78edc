// The registry's walks of the device tree over a scripted tree that may lie: the location text
// of a node and the node list of a device. The tree's calls (platform/devtree.h) are answered
// here, for this target only; links may point anywhere, loops included.
//
// Input: the start node, then seven bytes per node: parent, child, sibling (0 none), class
// (an index into a table of class texts, some of them broken), address (two bytes), faults.
#include "check.h"

#include "platform/devtree.h"
#include "runtime/run_log.h"
#include "usb/devtree_walk.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct fake_node {
    devnode parent, child, sibling;
    unsigned cls;
    unsigned address;
    unsigned faults;  // 1 class unreadable, 2 address unreadable, 4 a success without an answer
};

std::vector<fake_node> nodes;  // node k is nodes[k - 1]

const char* const class_texts[] = {
    "{4D36E97D-E325-11CE-BFC1-08002BE10318}",  // System: an anchor
    "{4D36E966-E325-11CE-BFC1-08002BE10318}",  // Computer: an anchor
    "{36FC9E60-C465-11CF-8056-444553540000}",  // USB
    "{745A17A0-74D3-11D0-B6FE-00A0C90F57DA}",  // HID
    "{4D36E978-E325-11CE-BFC1-08002BE10318}",  // Ports
    "4D36E97D-E325-11CE-BFC1-08002BE10318",    // an anchor without braces
    "{4D36E97D-E325-11CE-BFC1",                // cut short
    "",
};
const size_t CLASS_COUNT = sizeof class_texts / sizeof class_texts[0];

const fake_node* find(devnode n) { return n >= 1 && n <= nodes.size() ? &nodes[n - 1] : nullptr; }

int link_of(devnode node, devnode fake_node::*which, devnode* out)
{
    const fake_node* n = find(node);
    if (!n || !(n->*which)) return 0;
    *out = n->*which;
    return 1;
}

bool is_anchor(unsigned cls) { return cls == 0 || cls == 1 || cls == 5; }

}  // namespace

void devtree_bind(devtree_binding* found) { *found = devtree_binding{1, 1, 0, 0, 0}; }
int devtree_parent(devnode node, devnode* parent) { return link_of(node, &fake_node::parent, parent); }
int devtree_child(devnode node, devnode* child) { return link_of(node, &fake_node::child, child); }
int devtree_sibling(devnode node, devnode* sibling) { return link_of(node, &fake_node::sibling, sibling); }

int devtree_device_id(devnode node, char* buffer, unsigned size)
{
    if (!find(node) || size == 0) return 0;
    std::string id = "USB\\NODE\\" + std::to_string(node);
    std::strncpy(buffer, id.c_str(), size - 1);
    buffer[size - 1] = 0;
    return 1;
}
int devtree_device_id_ex(devnode node, char* buffer, unsigned size) { return devtree_device_id(node, buffer, size); }

long devtree_get_property(devnode node, unsigned property, void* buffer, unsigned* length)
{
    const fake_node* n = find(node);
    if (!n) return 5;  // CR_INVALID_DEVNODE
    if (n->faults & 4) return 0;  // claims success and writes nothing
    if (property == DEVTREE_PROP_CLASSGUID) {
        if (n->faults & 1) return 37;  // CR_NO_SUCH_VALUE
        const char* text = class_texts[n->cls % CLASS_COUNT];
        size_t units = std::strlen(text) + 1;
        if (units * 2 > *length) return 26;  // CR_BUFFER_SMALL
        uint16_t* out = (uint16_t*)buffer;
        for (size_t i = 0; i < units; ++i) out[i] = (unsigned char)text[i];
        *length = (unsigned)(units * 2);
        return 0;
    }
    if (property == DEVTREE_PROP_ADDRESS) {
        if ((n->faults & 2) || *length < 4) return 37;
        std::memcpy(buffer, &n->address, 4);
        *length = 4;
        return 0;
    }
    return 37;
}

long devtree_open_hardware_key(devnode, reg_key**) { return 46; }  // CR_NO_SUCH_REGISTRY_KEY
int devtree_request_eject(devnode) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    size_t count = (size - 1) / 7;
    if (count > 200) count = 200;
    nodes.assign(count, fake_node{});
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* r = data + 1 + 7 * i;
        auto node_ref = [&](uint8_t b) { return (devnode)(b % (count + 1)); };
        nodes[i] = fake_node{node_ref(r[0]), node_ref(r[1]), node_ref(r[2]), r[3], (unsigned)(r[4] | r[5] << 8),
                             r[6]};
    }
    devnode start = (devnode)(data[0] % (count + 1));
    usb_registry_init(0);
    CHECK(have_get_property == 1);

    // A location is "usb:" and hex numbers joined by "/", the anchor's address first and the
    // node's own last, and always fits.
    char loc[USB_LOC_SIZE] = {};
    int len = usb_location(start, loc);
    CHECK(len >= 0 && len < USB_LOC_SIZE && loc[USB_LOC_SIZE - 1] == 0);
    if (len > 0) {
        CHECK((size_t)len == std::strlen(loc) && std::strncmp(loc, "usb:", 4) == 0);
        for (const char* p = loc + 4; *p; ++p) CHECK((*p >= '0' && *p <= '9') || (*p >= 'A' && *p <= 'F') || *p == '/');
        const fake_node* n = find(start);
        CHECK(n);
        const char* last = std::strrchr(loc, '/');
        last = last ? last + 1 : loc + 4;
        CHECK(std::strtoul(last, nullptr, 16) == n->address);
        if (is_anchor(n->cls % CLASS_COUNT)) CHECK(last == loc + 4);
    }

    // The node list holds the device first, then nodes of the tree, at most its size.
    usb_device* rec = (usb_device*)std::calloc(1, sizeof(usb_device));
    CHECK(rec);
    collect_devinst_list(rec, start);
    CHECK(rec->devinst_count >= 1 && rec->devinst_count <= USB_DEVINST_MAX);
    CHECK(rec->devinst_list[0] == start);
    for (int i = 1; i < rec->devinst_count; ++i) CHECK(find(rec->devinst_list[i]) != nullptr);
    std::free(rec);
    log_lock();
    log_clear_locked();
    log_unlock();
    return 0;
}
