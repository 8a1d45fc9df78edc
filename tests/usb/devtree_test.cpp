// The device tree as the registry reads it: the binding report, location texts through hubs
// and their fallbacks, and the node lists with their 80-entry cut.
#include "sim_world.h"
#include "usb/devtree_walk.h"
#include "usb/id_text.h"

#include <cstring>

namespace {

using Devtree = SimWorld;

TEST_F(Devtree, TheBindingIsLoggedAsFound)
{
    struct row { const char* hide; std::vector<std::string> lines; int property, key; };
    const row rows[] = {
        {"", {"LoadLibrary cfgmgr32 ok\n", "LoadLibrary ntdll ok\n"}, 1, 1},
        {"open_key,get_property", {"LoadLibrary cfgmgr32 ok\n", "missing Open_DevNode_Key\n",
                                   "missing Get_DevNode_Registry_Property\n", "LoadLibrary ntdll ok\n"}, 0, 0},
        {"get_property,nt_query_key", {"LoadLibrary cfgmgr32 ok\n", "missing Get_DevNode_Registry_Property\n",
                                       "LoadLibrary ntdll ok\n", "missing NtQueryKey\n"}, 0, 1},
        {"cfgmgr32,ntdll", {}, 0, 0},
    };
    for (const row& r : rows) {
        simpc({"fault", "clear"});
        if (*r.hide) simpc({"fault", "hide", r.hide});
        log_clear_locked();
        usb_registry_init(1);
        EXPECT_EQ(log_lines(), r.lines) << r.hide;
        EXPECT_EQ(have_get_property, r.property) << r.hide;
        EXPECT_EQ(have_open_key, r.key) << r.hide;
        EXPECT_EQ(query_bootloader_code, 1);
    }
}

TEST_F(Devtree, LocationsThroughHubs)
{
    simpc({"plug", "2", "pid=0x0483"});
    simpc({"plug", "1", "hub"});
    simpc({"plug", "1.3", "hub"});
    simpc({"plug", "1.3.4", "pid=0x0486"});
    update_usb_device(0);
    EXPECT_EQ(calls().size(), 2u);
    EXPECT_NE(record_at("usb:0/140000/0/2"), nullptr);
    EXPECT_NE(record_at("usb:0/140000/0/1/3/4"), nullptr);

    char loc[USB_LOC_SIZE] = {};
    EXPECT_EQ(usb_location(node_with("ROOT_HUB30"), loc), 14);
    EXPECT_STREQ(loc, "usb:0/140000/0");
    // Nodes without a class (the tree's root) or without an address (the Computer node) give none.
    char none[USB_LOC_SIZE] = {};
    EXPECT_EQ(usb_location(node_with("HTREE\\ROOT"), none), 0);
    EXPECT_EQ(usb_location(node_with("ACPI_HAL"), none), 0);
}

TEST_F(Devtree, AnUnreadableNodeOnTheWayUpGivesTheFallbackText)
{
    simpc({"plug", "1", "hub"});
    simpc({"plug", "1.2", "pid=0x0483", "com=3"});
    simpc({"plug", "3", "pid=0x0483", "com=4"});
    simpc({"plug", "4", "pid=0x0483", "com=5"});
    simpc({"fault", "1", "address"});   // the hub
    simpc({"fault", "3", "class"});     // the board itself
    simpc({"fault", "4", "locinfo"});   // still has its location
    update_usb_device(0);
    EXPECT_EQ(calls(), (std::vector<std::string>{"add usb:0/140000/0/4 COM5", "add Port_#0003.Hub_#0001 COM4",
                                                "add Port_#0002.Hub_#0002 COM3"}));
    EXPECT_STREQ(record_at("usb:0/140000/0/4")->location_info, "USB_Device");
}

TEST_F(Devtree, WithoutThePropertyEntryPointEveryRecordTakesItsFallback)
{
    simpc({"fault", "hide", "get_property"});
    usb_registry_init(0);
    simpc({"plug", "1", "pid=0x0483", "com=3"});
    simpc({"fault", "1", "locinfo"});
    update_usb_device(0);
    // No classes in the node lists, so no COM port through them; the Ports pass finds it.
    EXPECT_EQ(calls(), std::vector<std::string>{"add USB_Device COM3"});
    usb_device* r = hook_calls[0].rec;
    EXPECT_TRUE(guid_equal(r->classguid_list[1], platform_guid{}));
    EXPECT_EQ(log_count_of("  comport_from_devinst_list attempt\n"), 1);
    EXPECT_EQ(log_count_of("  found Ports in classguid_list at index=1\n"), 0);
    EXPECT_EQ(log_count_of("  portname=COM3\n"), 1);
}

TEST_F(Devtree, NodeListsArePreOrderAndStopAt80)
{
    // Two hubs of 15 boards with five nodes each: 152 nodes below the root hub.
    for (const char* hub : {"1", "2"}) {
        simpc({"plug", hub, "hub", "ports=15"});
        for (int p = 1; p <= 15; ++p) simpc({"plug", std::string(hub) + "." + std::to_string(p), "pid=0x0486"});
    }
    std::vector<devnode> pre_order;
    bool below = false;
    size_t depth = 0;
    for (const std::string& l : tree()) {
        size_t d = l.find_first_not_of(' ');
        if (l.find("ROOT_HUB30") != std::string::npos) {
            below = true;
            depth = d;
        } else if (below && d <= depth) {
            break;
        }
        if (below) pre_order.push_back((devnode)std::strtoul(l.c_str(), nullptr, 10));
    }
    ASSERT_EQ(pre_order.size(), 1u + 2 * (1 + 15 * 5));

    static usb_device rec;
    rec.devinst_count = 0;
    collect_devinst_list(&rec, pre_order[0]);
    ASSERT_EQ(rec.devinst_count, 80);
    for (int i = 0; i < 80; ++i) EXPECT_EQ(rec.devinst_list[i], pre_order[(size_t)i]) << i;
    EXPECT_STREQ(classguid_name(rec.classguid_list[0]), "USB");
    EXPECT_STREQ(classguid_name(rec.classguid_list[2]), "USB");  // a board's node
    EXPECT_STREQ(classguid_name(rec.classguid_list[3]), "HID");  // its first interface

    // An unchanged subtree collects to the same lists.
    static usb_device again;
    again.devinst_count = 0;
    collect_devinst_list(&again, pre_order[0]);
    EXPECT_EQ(std::memcmp(again.devinst_list, rec.devinst_list, sizeof rec.devinst_list), 0);
}

TEST_F(Devtree, TreeCallsThatClaimAnAnswerTheyDidNotGiveEndEveryWalk)
{
    // A board whose parent, child and sibling are itself, and a board below such a hub.
    simpc({"plug", "2", "pid=0x0483", "com=4", "serial=2000002"});
    simpc({"plug", "1", "hub"});
    simpc({"plug", "1.3", "pid=0x0483", "com=5"});
    devnode board = node_with("PID_0483\\2000002 ");
    ASSERT_NE(board, 0u);
    simpc({"fault", "2", "tree_stub"});
    simpc({"fault", "1", "tree_stub"});

    char loc[USB_LOC_SIZE] = {};
    EXPECT_EQ(usb_location(board, loc), 0);
    static usb_device rec;
    rec.devinst_count = 0;
    collect_devinst_list(&rec, board);
    ASSERT_EQ(rec.devinst_count, USB_DEVINST_MAX);
    for (int i = 0; i < USB_DEVINST_MAX; ++i) ASSERT_EQ(rec.devinst_list[i], board) << i;

    log_verbose = 1;
    testing::internal::CaptureStderr();
    update_usb_device(0);
    std::string dump = testing::internal::GetCapturedStderr();
    log_verbose = 0;
    // Both boards are recorded under their fallback texts; the stubbed one keeps no COM node.
    EXPECT_EQ(calls(), (std::vector<std::string>{"add Port_#0003.Hub_#0002 COM5", "add Port_#0002.Hub_#0001 [no_device]"}));
    size_t lines = 0;
    for (char c : dump) lines += c == '\n';
    EXPECT_GT(lines, (size_t)DEVTREE_WALK_DEPTH);
    EXPECT_LE(lines, (size_t)2 * (DEVTREE_WALK_NODES + 1)) << "the dump of a node that is its own child never ended";
}

}  // namespace
