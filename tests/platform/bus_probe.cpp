// bus_probe: the win32 backend's HID requests, device ids and eject on the boards of the Wine
// test bus, driven from a Linux-side test that plugs the boards. One "key value..." line per
// observation on stdout.
//
//   bus_probe hid    every Quibex HID interface: its attributes and capabilities, and the ids
//                    of its node
//   bus_probe eject  the eject request of every Quibex USB device node
//   bus_probe dtr COMn   the port's DTR line raised, then lowered
#include "platform/device_file.h"
#include "platform/device_lists.h"
#include "platform/devtree.h"
#include "platform/hid.h"
#include "platform/os_error.h"
#include "platform/serial.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool is_quibex(const char* path)
{
    std::string p(path);
    for (char& c : p) c = (char)std::tolower((unsigned char)c);
    return p.find("vid_16c0") != std::string::npos;
}

// Calls back with the path and node of every Quibex interface of the class.
template <typename F> int each_interface(int iface_class, F f)
{
    device_list* list = device_interfaces_present(iface_class);
    if (!list) return 0;
    int seen = 0;
    for (int i = 0; device_list_interface(list, i); ++i) {
        unsigned size = 0;
        if (!device_interface_detail_size(list, i, &size)) continue;
        std::vector<char> buffer(size);
        const char* path = nullptr;
        devnode node = 0;
        if (!device_interface_detail(list, i, buffer.data(), size, &path, &node, nullptr) || !is_quibex(path)) continue;
        ++seen;
        f(path, node);
    }
    device_list_close(list);
    return seen;
}

void hid(const char* path, devnode node)
{
    device_file* f = device_open(path, DEVICE_SHARE_READ | DEVICE_SHARE_WRITE, DEVICE_FLAG_OVERLAPPED);
    if (!f) {
        std::printf("hid open 0 error=%u\n", os_last_error());
    } else {
        unsigned vid = 0, pid = 0, ver = 0, page = 0, usage = 0;
        int a = hid_get_attributes(f, &vid, &pid, &ver);
        int c = hid_get_caps(f, &page, &usage);
        std::printf("hid attributes %d vid=%04X pid=%04X ver=%04X caps %d page=%04X usage=%04X\n", a, vid, pid,
                    ver, c, page, usage);
        device_close(f);
    }
    char id[400];
    std::printf("id %d %s\n", devtree_device_id(node, id, sizeof id), id);
    std::printf("id_ex %d %s\n", devtree_device_id_ex(node, id, sizeof id), id);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) return 2;
    int seen = 0;
    if (!std::strcmp(argv[1], "hid")) {
        seen = each_interface(DEVICE_IFACE_HID, hid);
    } else if (!std::strcmp(argv[1], "eject")) {
        seen = each_interface(DEVICE_IFACE_USB_DEVICE, [](const char*, devnode node) {
            std::printf("eject %d\n", devtree_request_eject(node));
        });
    } else if (!std::strcmp(argv[1], "dtr") && argc == 3) {
        std::string name = std::string("\\\\.\\") + argv[2];
        device_file* f = device_open(name.c_str(), 0, DEVICE_FLAG_OVERLAPPED);
        if (!f) {
            std::printf("open 0 error=%u\n", os_last_error());
            return 1;
        }
        seen = 1;
        std::printf("set %d\n", serial_escape(f, SERIAL_SETDTR));
        std::printf("clear %d\n", serial_escape(f, SERIAL_CLRDTR));
        device_close(f);
    } else {
        return 2;
    }
    std::printf("seen %d\n", seen);
    return 0;
}
