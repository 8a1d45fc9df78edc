// The configuration manager's tree over sysfs (see sysfs_tree.h for which devices are nodes).
// The eject lives in eject.cpp.
#include "../devtree.h"

#include <cstring>

#include "../posix/devtree_results.h"
#include "regkey_linux.h"
#include "sysfs_tree.h"

namespace {

// The node's syspath while the device is present.
bool present(devnode node, std::string* syspath)
{
    // The order matters: the first call fills the path that the second one reads. Handles outlive
    // their devices, so the lookup alone would still succeed after an unplug; the kind test makes
    // the calls below fail then.
    return sysfs_node_syspath(node, syspath) && sysfs_node_kind_of(*syspath) != SYSFS_NOT_A_NODE;
}

} // namespace

void devtree_bind(devtree_binding* found)
{
    // Nothing to look up on Linux: every call is there.
    found->cfgmgr32_loaded = found->get_property_found = found->open_key_found = 1;
    found->ntdll_loaded = found->nt_query_key_found = 1;
}

int devtree_parent(devnode node, devnode* parent)
{
    std::string p, up;
    if (!present(node, &p) || !sysfs_node_parent(p, &up)) return 0;
    // Zero comes back when the handle table is full. It is reported as no parent, and the caller's
    // variable is not written.
    devnode h = sysfs_node_handle(up);
    if (!h) return 0;
    *parent = h;
    return 1;
}

int devtree_child(devnode node, devnode* child)
{
    std::string p;
    if (!present(node, &p)) return 0;
    std::vector<std::string> kids = sysfs_node_children(p);
    if (kids.empty()) return 0;
    // Children come sorted, so the first one here and the next one in devtree_sibling follow the
    // same order. A child call followed by repeated sibling calls therefore walks the children
    // once, as long as the tree stays unchanged.
    devnode h = sysfs_node_handle(kids[0]);
    if (!h) return 0;
    *child = h;
    return 1;
}

int devtree_sibling(devnode node, devnode* sibling)
{
    std::string p, up;
    if (!present(node, &p) || !sysfs_node_parent(p, &up)) return 0;
    std::vector<std::string> kids = sysfs_node_children(up);
    // Writing the bound as i + 1 keeps the last child from reading past the end and stays correct
    // for an empty list, where size() - 1 would wrap around.
    for (size_t i = 0; i + 1 < kids.size(); i++)
        if (kids[i] == p) {
            devnode h = sysfs_node_handle(kids[i + 1]);
            if (!h) return 0;
            *sibling = h;
            return 1;
        }
    return 0;
}

int devtree_device_id(devnode node, char* buffer, unsigned size)
{
    if (!buffer || size == 0) return 0;
    // Emptied first, so that a failure below leaves an empty string and no stale text.
    buffer[0] = 0;
    std::string p, id;
    // The terminator counts: a 20-character id needs 21 bytes. A shorter buffer fails outright,
    // since a cut id would name another device or none.
    if (!present(node, &p) || !sysfs_node_instance_id(p, &id) || id.size() + 1 > size) return 0;
    std::memcpy(buffer, id.c_str(), id.size() + 1);
    return 1;
}

int devtree_device_id_ex(devnode node, char* buffer, unsigned size)
{
    return devtree_device_id(node, buffer, size);
}

long devtree_get_property(devnode node, unsigned property, void* buffer, unsigned* length)
{
    std::string p;
    if (!present(node, &p)) return CR_NO_SUCH_DEVNODE;
    if (property == DEVTREE_PROP_ADDRESS) {
        unsigned address = 0;
        if (!sysfs_node_address(p, &address)) return CR_NO_SUCH_VALUE;
        // The length is in bytes, the buffer's size on entry and 4 on success. When it is too
        // small, neither the buffer nor the length is changed.
        if (*length < 4) return CR_BUFFER_SMALL;
        std::memcpy(buffer, &address, 4);
        *length = 4;
        return 0;
    }
    if (property != DEVTREE_PROP_CLASSGUID) return CR_FAILURE;
    std::string text;
    if (!sysfs_node_class(p, &text)) return CR_NO_SUCH_VALUE;
    return devtree_wide_text(text, buffer, length);
}

long devtree_open_hardware_key(devnode node, reg_key** key)
{
    std::string p;
    if (!present(node, &p)) return CR_NO_SUCH_DEVNODE;
    *key = reg_key_for_node(node);
    // The node was just found present, so a null key here means that the allocation failed.
    return *key ? 0 : CR_FAILURE;
}
