// Both builds: on a machine without Quibex devices (Wine, or the simulated PC without a host)
// the device lists come back empty but valid, and opens fail with the system's reason.
#include "platform/device_file.h"
#include "platform/device_lists.h"
#include "platform/devtree.h"
#include "platform/os_error.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Walks the present USB, HID and disk interfaces and the ports, then tries to open a port, to show
// that the platform layer behaves when no board is there. Both tests call without_simulated_host
// before any platform call, since QUIBEX_SIM has to be set by then; without the macro the helper
// does nothing and the real system is asked. Other vendors' devices may be listed, so the checks
// look for the vendor id instead of expecting empty lists.
void without_simulated_host()
{
#ifdef QUIBEX_TEST_ABSENT_HOST
    // The simulated PC with no host reachable.
    setenv("QUIBEX_SIM", QUIBEX_TEST_ABSENT_HOST, 1);
#endif
}

TEST(NoQuibexDevices, PresentInterfacesAndPortsListWithoutError)
{
    without_simulated_host();
    for (int cls : {DEVICE_IFACE_USB_DEVICE, DEVICE_IFACE_HID, DEVICE_IFACE_DISK}) {
        SCOPED_TRACE(cls);
        device_list* list = device_interfaces_present(cls);
        ASSERT_NE(list, nullptr);
        for (int i = 0; device_list_interface(list, i); i++) {
            unsigned size = 0;
            ASSERT_EQ(device_interface_detail_size(list, i, &size), 1);
            std::vector<char> buf(size);
            const char* path = nullptr;
            devnode node = 0;
            ASSERT_EQ(device_interface_detail(list, i, buf.data(), size, &path, &node, nullptr), 1);
            // Folded in a copy, so the lower-case search matches any spelling while a failure
            // still prints the path as it was listed.
            std::string p(path);
            for (char& c : p) c = (char)std::tolower((unsigned char)c);
            EXPECT_EQ(p.find("vid_16c0"), std::string::npos) << path;
        }
        device_list_close(list);
    }
    device_list* ports = devices_present(DEVICE_SETUP_PORTS);
    ASSERT_NE(ports, nullptr);
    devnode node;
    for (int i = 0; device_list_device(ports, i, &node); i++) {
        char id[1024];
        // A node whose id can't be read is skipped, not counted as a failure.
        if (devtree_device_id_ex(node, id, sizeof id)) {
            EXPECT_EQ(std::string(id).find("VID_16C0"), std::string::npos);
        }
    }
    device_list_close(ports);

    devtree_binding b;
    devtree_bind(&b);
    EXPECT_EQ(b.cfgmgr32_loaded, 1);
    EXPECT_EQ(b.get_property_found, 1);
    EXPECT_EQ(b.open_key_found, 1);
}

TEST(NoQuibexDevices, OpeningAnAbsentPortFailsWithTheSystemsText)
{
    without_simulated_host();
    EXPECT_EQ(device_open("\\\\.\\COM219", 0, DEVICE_FLAG_OVERLAPPED), nullptr);
    unsigned code = os_last_error();
    EXPECT_NE(code, 0u);
    char text[512] = "";
    EXPECT_GT(os_error_text(code, OS_LANG_DEFAULT, text, sizeof text), 0u);
    // More than two characters, so a bare "\r\n" would not pass as a message.
    EXPECT_GT(std::string(text).size(), 2u);
    char before[16] = "unchanged";
    EXPECT_EQ(os_error_text(0xDEADBEEFu, OS_LANG_ZERO, before, sizeof before), 0u);
    EXPECT_STREQ(before, "unchanged") << "a failed lookup leaves the buffer alone";
}

}  // namespace
