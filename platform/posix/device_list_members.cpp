// Walking a setup list's members (see device_list_members.h).
#include "device_list_members.h"

#include <cstdio>
#include <cstring>

#include "../os_error.h"

void device_list_close(device_list* list) { delete list; }

// Ends the walk for a null list or a list of devices just as for an index out of range.
int device_list_interface(device_list* list, int index)
{
    if (!list || !list->interfaces || index < 0 || index >= (int)list->members.size()) {
        os_set_last_error(259); // ERROR_NO_MORE_ITEMS
        return 0;
    }
    return 1;
}

// The detail record: a 4-byte cbSize and then the path, as SP_DEVICE_INTERFACE_DETAIL_DATA_A.
int device_interface_detail_size(device_list* list, int index, unsigned* size)
{
    // A 20-character path needs 4 + 20 + 1 = 25 bytes, the last for the terminating null.
    if (!device_list_interface(list, index)) return 0;
    *size = 4 + (unsigned)list->members[(size_t)index].path.size() + 1;
    os_set_last_error(122); // ERROR_INSUFFICIENT_BUFFER, as the sizing call reports
    return 1;
}

static void parse_guid(const std::string& text, platform_guid* g)
{
    unsigned d1, d2, d3, b[8];
    std::memset(g, 0, sizeof *g);
    // Unless all 11 fields parse, g keeps the zeros set above; an empty text therefore gives the
    // zero GUID.
    if (std::sscanf(text.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}", &d1, &d2, &d3, &b[0], &b[1], &b[2],
                    &b[3], &b[4], &b[5], &b[6], &b[7]) != 11)
        return;
    g->data1 = d1;
    g->data2 = (unsigned short)d2;
    g->data3 = (unsigned short)d3;
    for (int i = 0; i < 8; i++) g->data4[i] = (unsigned char)b[i];
}

// On success *path points into the caller's buffer, so it lasts as long as that buffer, not the
// list. On failure the outputs and the current member stay as they were.
int device_interface_detail(device_list* list, int index, void* buffer, unsigned size, const char** path,
                            devnode* node, platform_guid* setup_class)
{
    unsigned need = 0;
    if (!device_interface_detail_size(list, index, &need)) return 0;
    if (!buffer || size < need) {
        os_set_last_error(122);
        return 0;
    }
    const device_list::member& m = list->members[(size_t)index];
    std::memset(buffer, 0, size);
    // The record's first field is the list's detail_cb, not the byte count in need.
    std::memcpy(buffer, &list->detail_cb, 4);
    std::memcpy((char*)buffer + 4, m.path.c_str(), m.path.size() + 1);
    *path = (const char*)buffer + 4;
    *node = m.node;
    if (setup_class) parse_guid(m.setup_class, setup_class);
    list->current = index;
    return 1;
}

// The index counts distinct nodes in order of first appearance: with members A, A, B, index 1 is
// B. A null list yields no devices and so ends the walk.
int device_list_device(device_list* list, int index, devnode* node)
{
    // Several interfaces of one device are one device of the list.
    std::vector<devnode> devices;
    if (list)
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
    // The loop runs on past a match, so current becomes the node's last member: index 0 of A, A, B
    // sets it to 1.
    for (size_t i = 0; i < list->members.size(); i++)
        if (list->members[i].node == *node) list->current = (int)i;
    return 1;
}
