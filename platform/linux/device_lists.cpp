// Setup lists of the kernel's devices: a snapshot of the members of a class taken when the
// list is made, as Windows takes it (see sysfs_tree.h for the members' paths and nodes).
#include "../device_lists.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "../os_error.h"
#include "../posix/device_list_members.h"
#include "regkey_linux.h"
#include "sysfs_tree.h"

// Builds a list from one scan by sysfs_interfaces, turning each found path into a handle and its
// class text. The list is allocated here and passes to the caller. An empty scan still gives a
// list, just without members, so null means failure and the last error says which one.
static device_list* snapshot(int which, bool interfaces)
{
    std::vector<sysfs_interface> found;
    if (!sysfs_interfaces(which, &found)) {
        os_set_last_error(13); // ERROR_INVALID_DATA
        return nullptr;
    }
    device_list* list = new (std::nothrow) device_list;
    if (!list) {
        os_set_last_error(8); // ERROR_NOT_ENOUGH_MEMORY
        return nullptr;
    }
    list->interfaces = interfaces;
    for (const sysfs_interface& f : found) {
        devnode node = sysfs_node_handle(f.node_syspath);
        // A zero handle means the handle table is full. The entry is dropped and the rest of the
        // list is still delivered, so the members stored here have nonzero nodes.
        if (!node) continue;
        std::string cls;
        // The result is not tested: a node without a class leaves cls empty and is still listed.
        sysfs_node_class(f.node_syspath, &cls);
        list->members.push_back(device_list::member{node, cls, f.path});
    }
    return list;
}

device_list* device_interfaces_present(int iface_class)
{
    int which = iface_class == DEVICE_IFACE_USB_DEVICE ? SYSFS_IFACE_USB_DEVICE
                : iface_class == DEVICE_IFACE_HID      ? SYSFS_IFACE_HID
                : iface_class == DEVICE_IFACE_DISK     ? SYSFS_IFACE_DISK : -1;
    // An unknown class has to stop here, because sysfs_interfaces scans the tty subsystem for any
    // value it does not recognise.
    if (which < 0) {
        os_set_last_error(87); // ERROR_INVALID_PARAMETER
        return nullptr;
    }
    return snapshot(which, true);
}

device_list* devices_present(int setup_class)
{
    if (setup_class != DEVICE_SETUP_PORTS) {
        os_set_last_error(87);
        return nullptr;
    }
    return snapshot(SYSFS_PORTS_DEVICES, false);
}

int device_property(device_list* list, unsigned property, char* buffer, unsigned size)
{
    std::string syspath;
    // A negative current means no member is selected. The tests run left to right, so the member
    // is read only after the list and the index have been checked.
    if (!list || list->current < 0 || !sysfs_node_syspath(list->members[(size_t)list->current].node, &syspath)) {
        os_set_last_error(87);
        return 0;
    }
    std::string value;
    if (property == DEVICE_PROP_HARDWAREID) {
        std::vector<std::string> ids;
        if (!sysfs_node_hardware_ids(syspath, &ids)) {
            os_set_last_error(13);
            return 0;
        }
        // The result is a multi-string: ids A and B become A, NUL, B, NUL, NUL. The one-character
        // string is needed because appending the literal "\0" would stop at its first byte and add
        // nothing.
        for (const std::string& id : ids) value += id + std::string(1, '\0');
        value += '\0'; // the list's final terminator
    } else if (property == DEVICE_PROP_LOCATION_INFORMATION) {
        if (!sysfs_node_location_info(syspath, &value)) {
            os_set_last_error(13);
            return 0;
        }
        value += '\0';
    } else {
        os_set_last_error(13);
        return 0;
    }
    // The size counts bytes including the terminators, so an exact fit passes. On failure the
    // buffer is left untouched and the needed size is not reported.
    if (value.size() > size) {
        os_set_last_error(122);
        return 0;
    }
    std::memcpy(buffer, value.data(), value.size());
    return 1;
}

reg_key* device_open_hardware_key(device_list* list)
{
    std::string syspath;
    if (!list || list->current < 0) return nullptr;
    devnode node = list->members[(size_t)list->current].node;
    // A handle keeps its path after the device is unplugged, so finding the path is not enough.
    // The kind test asks whether a node is there now.
    if (!sysfs_node_syspath(node, &syspath) || sysfs_node_kind_of(syspath) == SYSFS_NOT_A_NODE) {
        os_set_last_error(2);
        return nullptr;
    }
    return reg_key_for_node(node);
}
