// Setup lists of the simulated PC: a snapshot of the host's interfaces or devices of a class,
// taken when the list is made, as Windows takes it.
#include "../device_lists.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../os_error.h"
#include "regkey_sim.h"
#include "simpc_host.h"

struct device_list {
    bool interfaces = false;
    struct member {
        devnode node;
        std::string setup_class;
        std::string path;
    };
    std::vector<member> members;
    int current = -1;
};

static device_list* fetch(const char* op, const char* cls, bool interfaces)
{
    simpc_reply r;
    if (!simpc_request({op, cls}, r)) {
        // No host: a machine without such devices, an empty list.
        device_list* empty = new device_list;
        empty->interfaces = interfaces;
        return empty;
    }
    if (!r.ok) {
        os_set_last_error(13); // ERROR_INVALID_DATA
        return nullptr;
    }
    device_list* list = new device_list;
    list->interfaces = interfaces;
    for (const auto& line : r.lines) {
        if (line.size() < 2) continue;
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

void device_list_close(device_list* list) { delete list; }

int device_list_interface(device_list* list, int index)
{
    if (!list->interfaces || index < 0 || index >= (int)list->members.size()) {
        os_set_last_error(259); // ERROR_NO_MORE_ITEMS
        return 0;
    }
    return 1;
}

// The detail record: a 4-byte cbSize and then the path, as SP_DEVICE_INTERFACE_DETAIL_DATA_A.
int device_interface_detail_size(device_list* list, int index, unsigned* size)
{
    if (!device_list_interface(list, index)) return 0;
    *size = 4 + (unsigned)list->members[(size_t)index].path.size() + 1;
    os_set_last_error(122);
    return 1;
}

static int parse_guid(const std::string& text, platform_guid* g)
{
    unsigned d1, d2, d3, b[8];
    if (std::sscanf(text.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}", &d1, &d2, &d3, &b[0], &b[1],
                    &b[2], &b[3], &b[4], &b[5], &b[6], &b[7]) != 11)
        return 0;
    g->data1 = d1;
    g->data2 = (unsigned short)d2;
    g->data3 = (unsigned short)d3;
    for (int i = 0; i < 8; i++) g->data4[i] = (unsigned char)b[i];
    return 1;
}

int device_interface_detail(device_list* list, int index, void* buffer, unsigned size,
                            const char** path, devnode* node, platform_guid* setup_class)
{
    unsigned need = 0;
    if (!device_interface_detail_size(list, index, &need)) return 0;
    if (!buffer || size < need) {
        os_set_last_error(122); // ERROR_INSUFFICIENT_BUFFER
        return 0;
    }
    const device_list::member& m = list->members[(size_t)index];
    std::memset(buffer, 0, size);
    unsigned cb = 5;
    std::memcpy(buffer, &cb, 4);
    std::memcpy((char*)buffer + 4, m.path.c_str(), m.path.size() + 1);
    *path = (const char*)buffer + 4;
    *node = m.node;
    if (setup_class) {
        std::memset(setup_class, 0, sizeof *setup_class);
        parse_guid(m.setup_class, setup_class);
    }
    list->current = index;
    return 1;
}

int device_list_device(device_list* list, int index, devnode* node)
{
    // Several interfaces of one device are one device of the list.
    std::vector<devnode> devices;
    for (const auto& m : list->members) {
        bool seen = false;
        for (devnode d : devices) seen = seen || d == m.node;
        if (!seen) devices.push_back(m.node);
    }
    if (index < 0 || index >= (int)devices.size()) {
        os_set_last_error(259);
        return 0;
    }
    *node = devices[(size_t)index];
    for (size_t i = 0; i < list->members.size(); i++)
        if (list->members[i].node == *node) list->current = (int)i;
    return 1;
}

int device_property(device_list* list, unsigned property, char* buffer, unsigned size)
{
    if (list->current < 0) {
        os_set_last_error(87);
        return 0;
    }
    const char* name = property == DEVICE_PROP_HARDWAREID ? "hwid"
                       : property == DEVICE_PROP_LOCATION_INFORMATION ? "locinfo" : nullptr;
    simpc_reply r;
    if (!name || !simpc_request({"setupprop", std::to_string(list->members[(size_t)list->current].node), name}, r) ||
        !r.ok) {
        os_set_last_error(13);
        return 0;
    }
    std::string value;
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
    if (!simpc_request({"openkey", std::to_string(node)}, r) || !r.ok) {
        os_set_last_error(2);
        return nullptr;
    }
    return reg_key_for_node(node);
}
