// The registry on a machine without boards (the Windows build under Wine): the entry points
// bind, and a scan finds nothing, announces nothing and skips the port passes.
#include "log_lines.h"
#include "usb/devtree_walk.h"
#include "usb/usb_registry.h"

#include <gtest/gtest.h>

static int hook_calls = 0;
void usb_add(usb_device*) { ++hook_calls; }
void usb_remove(usb_device*) { ++hook_calls; }

TEST(RegistryWithoutBoards, BindsAndScansWithoutAnnouncing)
{
    log_clear_locked();
    usb_registry_init(1);
    EXPECT_EQ(log_lines(), (std::vector<std::string>{"LoadLibrary cfgmgr32 ok\n", "LoadLibrary ntdll ok\n"}));
    EXPECT_EQ(have_get_property, 1);
    EXPECT_EQ(have_open_key, 1);
    log_clear_locked();
    update_usb_device(0);
    update_usb_device(0);
    EXPECT_EQ(hook_calls, 0);
    EXPECT_EQ(usb_registry_records(), nullptr);
    EXPECT_EQ(log_count_of("nothing new, skipping HID & Ports enum\n"), 2);
}
