// Setup lists of the simulated PC: a snapshot of the host's interfaces or devices of a class,
// taken when the list is made, as Windows takes it.
#include "../device_lists.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../os_error.h"
#include "../posix/device_list_members.h"
#include "regkey_sim.h"
#include "simpc_host.h"

// Has three outcomes: an unreachable host gives an empty list, a refusal by the host gives null
// with the last error set, and otherwise each usable reply line becomes a member.
static device_list* fetch(const char* op, const char* cls, bool interfaces)
{
    simpc_reply r;
    if (!simpc_request({op, cls}, r)) {
        // No host: a machine without such devices, an empty list.
        device_list* empty = new device_list;
        empty->interfaces = interfaces;
        empty->detail_cb = 5;
        return empty;
    }
    if (!r.ok) {
        os_set_last_error(13); // ERROR_INVALID_DATA
        return nullptr;
    }
    device_list* list = new device_list;
    list->interfaces = interfaces;
    list->detail_cb = 5;
    for (const auto& line : r.lines) {
        if (line.size() < 2) continue;
        // The third word is optional: a line of "12" and "abc" gives node 12, the text "abc" and
        // an empty last field.
        device_list::member m{(devnode)std::strtoul(line[0].c_str(), nullptr, 10), line[1],
                              line.size() > 2 ? line[2] : ""};
        list->members.push_back(m);
    }
    return list;
}

device_list* device_interfaces_present(int iface_class)
{
    const char* cls = iface_class == DEVICE_IFACE_USB_DEVICE ? "usb"
                      : iface_class == DEVICE_IFACE_HID      ? "hid"
                      : iface_class == DEVICE_IFACE_DISK     ? "disk" : nullptr;
    if (!cls) {
        os_set_last_error(87);
        return nullptr;
    }
    return fetch("interfaces", cls, true);
}

device_list* devices_present(int setup_class)
{
    if (setup_class != DEVICE_SETUP_PORTS) {
        os_set_last_error(87);
        return nullptr;
    }
    return fetch("devices", "ports", false);
}

// Needs a current member in the list. The buffer is written only on success, so a value that is
// too long leaves it untouched.
int device_property(device_list* list, unsigned property, char* buffer, unsigned size)
{
    if (list->current < 0) {
        os_set_last_error(87);
        return 0;
    }
    const char* name = property == DEVICE_PROP_HARDWAREID ? "hwid"
                       : property == DEVICE_PROP_LOCATION_INFORMATION ? "locinfo" : nullptr;
    simpc_reply r;
    // The name is tested first, so an unknown property fails without a request to the host.
    if (!name || !simpc_request({"setupprop", std::to_string(list->members[(size_t)list->current].node), name}, r) ||
        !r.ok) {
        os_set_last_error(13);
        return 0;
    }
    std::string value;
    // The terminator is added as a one-character string because a "\0" literal would append
    // nothing. Hardware IDs "AB" and "C" take 3 + 2 bytes, and the list's final terminator makes
    // 6.
    for (const std::string& w : r.words) value += w + std::string(1, '\0');
    if (property == DEVICE_PROP_HARDWAREID) value += '\0'; // the list's final terminator
    if (value.size() > size) {
        os_set_last_error(122);
        return 0;
    }
    std::memcpy(buffer, value.data(), value.size());
    return 1;
}

reg_key* device_open_hardware_key(device_list* list)
{
    if (list->current < 0) return nullptr;
    devnode node = list->members[(size_t)list->current].node;
    simpc_reply r;
    // The host is asked first, so a key it cannot open fails here; the handle returned afterwards
    // is made from the node number alone.
    if (!simpc_request({"openkey", std::to_string(node)}, r) || !r.ok) {
        os_set_last_error(2);
        return nullptr;
    }
    return reg_key_for_node(node);
}
