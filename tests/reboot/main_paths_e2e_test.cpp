// The board's three personalities rebooted into their bootloader, where the stand-in Loader's
// watcher sees them online and programs them; and the Loader that already has a board online.
#include "reboot_e2e.h"

#include <algorithm>

namespace {

// Follows the successful runs: a board is plugged, the tool talks to the Loader, sends the board
// the request that fits its kind, and reads the status until the Loader counts it online. With the
// watching Loader this happens by itself and the board is programmed afterwards; with the plain
// one the test has to report the board online while the tool runs in the background. Each test
// then compares the device transcript with the Loader's commands and log. The commands below open
// every such conversation, before automatic mode is touched.
const strings conversation = {"show:arduino_attempt_reboot", "comment: Quibexkit 1.49 - WINDOWS (quibex_reboot)",
                              "status"};

bool has(const strings& texts, const std::string& t)
{
    return std::find(texts.begin(), texts.end(), t) != texts.end();
}

TEST_F(RebootTool, ComBoardGetsThe134BaudSwitchAndTheLoaderSeesItOnline)
{
    plug("1", {"pid=0x0483", "com=7"});
    start_watching_loader();
    child_result r = run({});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");

    // The switch to 134 baud, then the port's own configuration put back.
    auto configs = devices({{"what", "config"}, {"at", "1"}});
    ASSERT_EQ(configs.size(), 2u);
    EXPECT_EQ(configs[0].get("baud"), "134");
    EXPECT_NE(configs[1].get("baud"), "134");
    auto opens = devices({{"what", "open"}, {"name", "COM7"}});
    // Two configurations but a single open: the switch and the restore go through the same handle,
    // opened without sharing.
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].get("name"), "COM7");
    EXPECT_EQ(opens[0].get("share"), "0");
    EXPECT_EQ(devices({{"what", "reboot"}, {"by", "134baud"}}).size(), 1u);

    strings cmds = loader_commands();
    // Three opening commands, "auto:on" and at least two status reads make six, which also keeps
    // the indexes below in range.
    ASSERT_GE(cmds.size(), 6u);
    EXPECT_EQ(strings(cmds.begin(), cmds.begin() + 3), conversation);
    EXPECT_EQ(cmds[3], "auto:on");  // the Loader was not in automatic mode
    for (size_t i = 4; i < cmds.size(); ++i) EXPECT_EQ(cmds[i], "status");
    strings log = loader_log();
    EXPECT_TRUE(has(log, "do_reset (serial) COM7\n"));
    EXPECT_TRUE(has(log, "send: auto:on\n"));
    EXPECT_TRUE(has(log, "Success\n"));
    EXPECT_TRUE(has(log, "status read, retry 0\n"));
    // The tool ends as soon as the board is online, so programming may still be going on and has
    // to be waited for.
    wait_programmed("1", "usb:0/140000/0/1");
}

TEST_F(RebootTool, EmulatedSerialBoardGetsTheFeatureReportAndVerboseEchoesEveryStep)
{
    plug("2", {"pid=0x0486"});
    start_watching_loader({"--auto", "1"});
    // The label is passed in quotes, and the echoed lines below expect it without them.
    child_result r = run({"-v", "-port=usb:0/140000/0/2", "-portlabel=\"Port_#0002.Hub_#0001\"", "-portprotocol=Quibex"});
    EXPECT_EQ(r.exit_status, 0);

    auto features = devices({{"what", "feature"}, {"at", "2"}});
    ASSERT_EQ(features.size(), 1u);
    EXPECT_EQ(features[0].get("bytes"), "00a945c26b");
    EXPECT_EQ(features[0].get("result"), "ok");
    // The tool's open comes first; the watcher opens the bootloader afterwards.
    auto opens = devices({{"what", "open"}, {"at", "2"}});
    ASSERT_GE(opens.size(), 1u);
    EXPECT_EQ(opens[0].get("name"), features[0].get("name"));
    EXPECT_EQ(opens[0].get("share"), "0");
    EXPECT_EQ(opens[0].get("flags"), "0x20000000");

    // Verbose: the log's echoed lines on standard error, in order; automatic mode was on already.
    const strings echoed = {"location = usb:0/140000/0/2\n", "portlabel = Port_#0002.Hub_#0001\n",
                            "portprotocol = Quibex\n", "Only location usb:0/140000/0/2 will be tried",
                            "found Quibex Loader, version 1.57\n", "hid_send_feature\n", "status read, retry 0\n"};
    // Each search starts behind the previous match, so a line that appears too early is not found
    // and the order is enforced.
    size_t at = 0;
    for (const std::string& line : echoed) {
        size_t found = r.err.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << " in\n" << r.err;
        at = found + line.size();
    }
    EXPECT_NE(r.err.find("Success\n"), std::string::npos);
    EXPECT_EQ(r.err.find("send: auto:on"), std::string::npos);
    EXPECT_FALSE(has(loader_commands(), "auto:on"));
    wait_programmed("2", "usb:0/140000/0/2");
}

TEST_F(RebootTool, DiskBoardHasItsDiskSafelyRemovedBeforeTheFeatureReport)
{
    plug("3", {"pid=0x0484"});
    start_watching_loader();
    child_result r = run({});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "Attemping to safely remove USB Disk...\n");

    auto all = world.transcript();
    // Gives the index of the first entry of this kind, or the transcript's size if there is none.
    // A missing "feature" would thus still compare as later than the eject, so its presence is
    // checked separately below.
    auto first = [&](const std::string& what) {
        for (size_t i = 0; i < all.size(); ++i)
            if (all[i].what() == what) return i;
        return all.size();
    };
    ASSERT_LT(first("eject"), all.size());
    EXPECT_LT(first("eject"), first("feature"));
    auto ejects = devices({{"what", "eject"}});
    ASSERT_EQ(ejects.size(), 1u);
    EXPECT_EQ(ejects[0].get("result"), "ok");
    // The first node above the disk with the board's ids: its storage interface.
    EXPECT_EQ(ejects[0].get("id").rfind("USB\\VID_16C0&PID_0484&MI_00\\", 0), 0u) << ejects[0].line;
    EXPECT_EQ(devices({{"what", "feature"}, {"bytes", "00a945c26b"}}).size(), 1u);
    strings log = loader_log();
    EXPECT_TRUE(has(log, "attempting unmount, vid=16C0, pid=0484\n"));
    EXPECT_TRUE(has(log, "search for USB\\Vid_16c0&Pid_0484\n"));
    EXPECT_TRUE(has(log, "\nFound!!\n"));
    wait_programmed("3", "usb:0/140000/0/3");
}

TEST_F(RebootTool, AVetoedEjectIsTriedOnEveryMatchingNodeAndTheFeatureReportStillGoes)
{
    plug("3", {"pid=0x0484"});
    ASSERT_TRUE(world.ok({"fault", "3", "eject_veto"}));
    start_loader();
    start({});
    // This Loader does not watch the bus, so the test reports the board online once it has reached
    // its bootloader.
    came_online_after_reboot("3");
    child_result r = finish();
    // A refused eject is not fatal: the run still succeeds, because the board took the feature
    // report.
    EXPECT_EQ(r.exit_status, 0);
    // The storage interface, then the composite device above it: four tries each.
    EXPECT_EQ(r.err, "Attemping to safely remove USB Disk...\n"
                     "Attemping to safely remove USB Disk...\n"
                     "Unable to safely remove USB Disk\n");
    auto ejects = devices({{"what", "eject"}});
    // Two matching nodes with four tries each make 8 ejects. The notice appears once per node, the
    // final failure text once.
    ASSERT_EQ(ejects.size(), 8u);
    for (const auto& e : ejects) EXPECT_NE(e.get("result"), "ok") << e.line;
    EXPECT_EQ(devices({{"what", "feature"}, {"bytes", "00a945c26b"}}).size(), 1u);
}

TEST_F(RebootTool, ADiskWhoseParentIsItselfEndsTheSearchAndTheFeatureReportStillGoes)
{
    plug("3", {"pid=0x0484"});
    // The climb from the disk towards the board would never end here unless the tool notices that
    // a node is its own parent.
    ASSERT_TRUE(world.ok({"fault", "3:disk", "tree_stub", "parent"}));
    start_loader();
    start({});
    came_online_after_reboot("3");
    child_result r = finish();
    EXPECT_EQ(r.exit_status, 0);
    // No matching node was reached, so no eject was tried and its notice must not appear either.
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(devices({{"what", "eject"}}).empty());
    EXPECT_EQ(devices({{"what", "feature"}, {"bytes", "00a945c26b"}}).size(), 1u);
}

TEST_F(RebootTool, ABoardAlreadyOnlineOnlyReArmsAutomaticMode)
{
    plug("1", {"bootloader=1"});
    for (const char* auto_mode : {"1", "0"}) {
        SCOPED_TRACE(std::string("auto ") + auto_mode);
        start_loader({"--online", "1", "--auto", auto_mode});
        child_result r = run({});
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.err, " ");
        strings expected = conversation;
        // With automatic mode already on, the tool first turns it off and then on again; with it
        // off, the single "auto:on" is enough.
        if (std::string(auto_mode) == "1") expected.push_back("auto:off");
        expected.push_back("auto:on");
        EXPECT_EQ(loader_commands(), expected);
        EXPECT_TRUE(has(loader_log(), "Disconnect"));
        loader.child.stop();
    }
    EXPECT_TRUE(devices({{"what", "feature"}}).empty());
    EXPECT_TRUE(devices({{"what", "open"}}).empty());
}

TEST_F(RebootTool, ABoardInItsBootloaderIsSentNothingWhileTheLoaderComesToSeeIt)
{
    plug("1", {"bootloader=1"});
    start_loader();
    start({});
    // Three opening commands and "auto:on" leave two status reads in the six. Reporting the board
    // online before the first status would lead the tool down the already-online path instead.
    ASSERT_TRUE(loader.wait_for("cmd", 6));  // a few status reads
    ASSERT_EQ(control("came-online"), "Ok");
    child_result r = finish();
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
    // The board needs no request, so the tool only waits for the Loader and never opens the
    // device.
    EXPECT_TRUE(devices({{"what", "open"}}).empty());
}

}  // namespace
