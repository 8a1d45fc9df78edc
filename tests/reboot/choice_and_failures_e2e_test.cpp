// The IDE's port choice, the Loader's refusals, a missing Loader or board, the board that never
// comes online, and "-s".
#include "reboot_e2e.h"

#include <algorithm>
#include <cstdlib>

namespace {

const std::string two_boards_found =
    "Found 2 Quibex boards, but using auto-search to find board for upload.\n"
    "Please use Tools > Ports(Quibex) to select the specific board.\n";
const std::string program_mode_button =
    "Please press the PROGRAM MODE BUTTON on your Quibex to upload your sketch.\n";

bool has(const strings& texts, const std::string& t)
{
    return std::find(texts.begin(), texts.end(), t) != texts.end();
}

TEST_F(RebootTool, ThePortChoiceDecidesWhichBoardIsAskedFirst)
{
    // Announced newest first: the table holds sockets 3, 2, 1.
    plug("1", {"pid=0x0483", "com=7"});
    plug("2", {"pid=0x0486"});
    plug("3", {"pid=0x0483", "com=8"});
    struct row {
        strings args;
        std::string socket;
        // True when the tool falls back to auto-search and says so on standard error. A chosen
        // location skips that message even though three boards are plugged.
        bool announces_three;
    };
    const std::vector<row> rows = {
        {{}, "3", true},
        {{"-port=COM7", "-portprotocol=serial"}, "1", true},
        {{"-port=\"fake serial\"", "-portprotocol=serial"}, "2", true},
        {{"-port=usb:0/140000/0/2", "-portprotocol=Quibex", "-portlabel=Port_#0002.Hub_#0001"}, "2", false},
        {{"-port=COM8", "-portprotocol=Quibex"}, "", false},  // a COM name is no location
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.args.empty() ? "no choice" : r.args[0]);
        // The transcript keeps the requests of earlier rows, so the row is judged by how many it
        // adds: one if a board is asked, none if the choice is refused.
        size_t before = devices({{"what", "reboot"}}).size();
        start_loader();
        start(r.args);
        // The tool runs in the background because it waits for a board to come online, and this
        // Loader reports one only when the test tells it to. With no board to ask, the tool ends
        // by itself.
        if (!r.socket.empty()) came_online_after_reboot(r.socket);
        child_result c = finish();
        std::string expected_err = r.announces_three
                                       ? "Found 3 Quibex boards, but using auto-search to find board for upload.\n"
                                         "Please use Tools > Ports(Quibex) to select the specific board.\n"
                                       : "";
        auto reboots = devices({{"what", "reboot"}});
        if (r.socket.empty()) {
            EXPECT_EQ(c.exit_status, 1);
            expected_err += "Previously selected Quibex port is offline.\n"
                            "  3 other Quibex boards found.  Please select\n"
                            "  a Quibex from the Tools > Ports menu.\n";
            EXPECT_EQ(reboots.size(), before);
        } else {
            EXPECT_EQ(c.exit_status, 0);
            ASSERT_EQ(reboots.size(), before + 1);
            EXPECT_EQ(reboots.back().get("at"), r.socket);
            // Back to its application for the next row.
            ASSERT_TRUE(world.ok({"run", r.socket}));
            // The board needs time to restart. Without this wait the next row could still find it
            // in its bootloader rather than as the kind of board the row expects.
            ASSERT_TRUE(world.ok({"wait", "app", r.socket}));
        }
        EXPECT_EQ(c.err, expected_err);
        loader.child.stop();
    }
}

// The rows build on each other and must keep their order: the first has board 1 alone, the second
// adds board 2, the third reuses both, and the last unplugs them. The selected socket 9 is never
// filled.
TEST_F(RebootTool, AnEmptySelectedLocationEndsTheRunAfterTheLoaderChecks)
{
    plug("1", {"pid=0x0483"});
    const strings to_nowhere = {"-port=usb:0/140000/0/9", "-portprotocol=Quibex"};
    struct row {
        const char* name;
        strings extra;
        std::string err;
    };
    const std::vector<row> rows = {
        {"one board", {}, "Previously selected Quibex port is offline.\n"
                          "  1 other Quibex board found.  Please select\n"
                          "  this Quibex from the Tools > Ports menu.\n"},
        {"two boards", {}, "Previously selected Quibex port is offline.\n"
                           "  2 other Quibex boards found.  Please select\n"
                           "  a Quibex from the Tools > Ports menu.\n"},
        {"two boards, -s", {"-s"}, "Previously selected Quibex port is offline.\n"
                                   "  2 other Quibex boards found.  Please select\n"
                                   "  a Quibex from the Tools > Ports menu.\n"},
        {"no board, -s", {"-s"}, "No Quibex boards were found on any USB ports on your computer.\n" +
                                     program_mode_button},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        if (std::string(r.name) == "two boards") plug("2", {"pid=0x0486"});
        if (std::string(r.name) == "no board, -s") {
            for (const char* socket : {"1", "2"}) {
                ASSERT_TRUE(world.ok({"unplug", socket}));
                // Unplugging does not take effect at once, so the tool may start only when the
                // board is really gone from the bus.
                ASSERT_TRUE(world.ok({"wait", "absent", socket}));
            }
        }
        start_loader();
        strings args = to_nowhere;
        args.insert(args.end(), r.extra.begin(), r.extra.end());
        child_result c = run(args);
        EXPECT_EQ(c.exit_status, 1);
        EXPECT_EQ(c.err, r.err);
        strings cmds = loader_commands();
        if (r.extra.empty()) {
            // The missing location comes to light only after the opening commands and the switch
            // to automatic mode, so all four commands have reached the Loader by then.
            EXPECT_EQ(cmds, (strings{"show:arduino_attempt_reboot", "comment: Quibexkit 1.49 - WINDOWS (quibex_reboot)",
                                     "status", "auto:on"}));
        } else {
            EXPECT_TRUE(cmds.empty());  // "-s" only uploads its log on this way out
        }
        EXPECT_TRUE(has(loader_log(), "Only location usb:0/140000/0/9 will be tried"));
        loader.child.stop();
    }
    EXPECT_TRUE(devices({{"what", "open"}}).empty());
}

TEST_F(RebootTool, TheLoadersRefusalsEndTheRunBeforeAnyBoardIsAsked)
{
    plug("1", {"pid=0x0483"});
    struct row {
        strings loader_args;
        std::string err;
        std::string logged;  // the log entry that goes with it; empty: none of its own
    };
    const std::string busy = "Quibex Loader is currently busy with another operation (r).  ";
    const std::string unreadable = "Quibex Loader is unable to read your compiled sketch (r)  ";
    const std::string auto_off = "Unable to shut off Quibex Loader auto mode.  ";
    const std::string auto_on = "Unable to configure Quibex Loader to Auto mode!  ";
    // The minor version is compared as a number, not as a decimal fraction: "1.5" is read as minor
    // 5, shown as 1.05, and refused because 5 is below 42.
    const std::vector<row> rows = {
        {{"--version", "1.41"},
         "Found Quibex Loader version 1.41, but the minimum required is 1.42.\n"
         "Please use File > Quit in Quibex Loader.  The new version\n"
         "will open automatically on your next Verify or Upload\n",
         "Please upgrade Quibex Loader application.  "},
        {{"--version", "1.5"},
         "Found Quibex Loader version 1.05, but the minimum required is 1.42.\n"
         "Please use File > Quit in Quibex Loader.  The new version\n"
         "will open automatically on your next Verify or Upload\n",
         "Found version 1.05, but the minimum "},
        {{"--reply", "show:=Error"}, "Quibex Loader error responding to show message (r)\n",
         "Quibex Loader error responding to show message (r)\n"},
        {{"--reply", "comment:=Later"}, "Quibex Loader error responding to comment (r)\n",
         "Quibex Loader error responding to comment (r)\n"},
        {{"--busy", "6"}, busy + "Please try again in a few seconds, or restart Quibex Loader.\n", busy},
        {{"--readable", "0"}, unreadable + reboot_support_notice, unreadable},
        {{"--online", "1", "--auto", "1", "--reply", "auto:off=Error"}, auto_off + reboot_support_notice, auto_off},
        {{"--online", "1", "--reply", "auto:on=Error"}, auto_on + reboot_support_notice, auto_on},
        {{"--reply", "auto:on=Error"}, auto_on + reboot_support_notice, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.loader_args[0] + " " + r.loader_args[1]);
        start_loader(r.loader_args);
        child_result c = run({});
        EXPECT_EQ(c.exit_status, 1);
        EXPECT_EQ(c.err, r.err);
        strings log = loader_log();
        // The last two rows give the same text on standard error. Only with a board already online
        // is the failure logged as well, so for the last row the log must not hold that entry.
        if (!r.logged.empty()) EXPECT_TRUE(has(log, r.logged)) << r.logged;
        else EXPECT_FALSE(has(log, auto_on));
        ASSERT_FALSE(log.empty());
        // A refusal still closes the link in order, so "Disconnect" is the last record in every
        // row.
        EXPECT_EQ(log.back(), "Disconnect");
        loader.child.stop();
    }
    EXPECT_TRUE(devices({{"what", "open"}}).empty());
}

TEST_F(RebootTool, NoLoaderOrNoBoard)
{
    {
        SCOPED_TRACE("no Loader");
        // A board is present, so the missing Loader is the only reason for the failure, and the
        // board must be left unopened.
        plug("1", {"pid=0x0483"});
        child_result c = run({});
        EXPECT_EQ(c.exit_status, 1);
        EXPECT_EQ(c.err, "Unable find Quibex Loader.  (r)  Is the Quibex Loader application running?\n"
                         "Is a firewall (eg, ZoneAlarm) blocking localhost communication?\n");
        EXPECT_TRUE(devices({{"what", "open"}}).empty());
        ASSERT_TRUE(world.ok({"unplug", "1"}));
    }
    {
        SCOPED_TRACE("no board");
        start_loader();
        child_result c = run({});
        EXPECT_EQ(c.exit_status, 1);
        // This text says "ports of your computer", while the "-s" path says "ports on your
        // computer". The two are separate messages and are compared exactly.
        EXPECT_EQ(c.err, "No Quibex boards were found on any USB ports of your computer.\n" + program_mode_button);
        // The search for boards comes before the first command, so an empty bus ends the run with
        // nothing but log records sent.
        EXPECT_TRUE(loader_commands().empty());
        strings log = loader_log();
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back(), "Disconnect");
    }
}

TEST_F(RebootTool, DirectRequestWithoutTheLoader)
{
    // A Loader is running and reachable, so the lack of any connection at the end is the tool's
    // own doing and not the result of a missing Loader.
    start_loader();
    {
        SCOPED_TRACE("one board");
        plug("1", {"pid=0x0483", "com=5"});
        child_result c = run({"-s"});
        EXPECT_EQ(c.exit_status, 0);
        EXPECT_EQ(c.err, "");
        auto configs = devices({{"what", "config"}, {"at", "1"}});
        ASSERT_FALSE(configs.empty());
        EXPECT_EQ(configs[0].get("baud"), "134");
        // The request alone must bring the board into its bootloader, since no Loader takes part
        // in this run.
        ASSERT_TRUE(world.ok({"wait", "bootloader", "1"}));
        ASSERT_TRUE(world.ok({"unplug", "1"}));
        ASSERT_TRUE(world.ok({"wait", "absent", "1"}));
    }
    {
        SCOPED_TRACE("no board");
        // Nothing was asked of any board, so not a success.
        child_result c = run({"-s"});
        EXPECT_EQ(c.exit_status, 1);
        EXPECT_EQ(c.err, "No Quibex boards were found on any USB ports on your computer.\n" + program_mode_button);
    }
    // Gives a late connection time to show up among the Loader's events before their absence is
    // checked. Unlike the run with a missing selected location, neither of these runs may upload a
    // log.
    pause_ms(200);
    EXPECT_TRUE(loader_events(loader.events(), "open").empty()) << "\"-s\" reached the Loader";
}

// Nothing tells the Loader that a board came online, so every status read fails and the tool works
// through all its boards before it gives up.
TEST_F(RebootTool, ABoardThatNeverComesOnlineLetsTheNextOneTryThenTheToolGivesUp)
{
    plug("1", {"pid=0x0483"});
    plug("2", {"pid=0x0486"});
    start_loader();
    child_result c = run({});
    EXPECT_EQ(c.exit_status, 1);
    EXPECT_EQ(c.err, two_boards_found + "Quibex did not respond to a USB-based request to enter program mode.\n" +
                         program_mode_button);
    // One request each, the newest board first, 41 status reads apart.
    auto reboots = devices({{"what", "reboot"}});
    ASSERT_EQ(reboots.size(), 2u);
    EXPECT_EQ(reboots[0].get("at"), "2");
    EXPECT_EQ(reboots[1].get("at"), "1");
    long gap = std::atol(reboots[1].get("t").c_str()) - std::atol(reboots[0].get("t").c_str());
    // 41 status reads at 100 ms or more each make at least 4100 ms between the two requests.
    EXPECT_GE(gap, 4100);
    EXPECT_LT(gap, 12000);

    strings cmds = loader_commands();
    // One status belongs to the opening commands, 41 follow the first request (retries 0 to 40)
    // and 50 follow the last one (retries 0 to 49), which makes 92.
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "status"), 1 + 41 + 50);
    strings log = loader_log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "Quibex did not respond to a USB-based request to automatically reboot.");
    // Both rounds reach retry 40, but only the last one goes on to 49. Retry 50 would mean one
    // read too many.
    EXPECT_EQ(std::count(log.begin(), log.end(), "status read, retry 40\n"), 2);
    EXPECT_TRUE(has(log, "status read, retry 49\n"));
    EXPECT_FALSE(has(log, "status read, retry 50\n"));
    // This way out has no orderly disconnect.
    EXPECT_FALSE(has(log, "Disconnect"));
}

TEST_F(RebootTool, TheSelectedBoardThatNeverComesOnlineIsReportedOfflineWhileOthersRemain)
{
    plug("1", {"pid=0x0483"});
    plug("2", {"pid=0x0483"});
    start_loader();
    child_result c = run({"-port=usb:0/140000/0/1", "-portprotocol=Quibex"});
    EXPECT_EQ(c.exit_status, 1);
    // The count includes the selected board, taken by the first request.
    EXPECT_EQ(c.err, "Previously selected Quibex port is offline.\n"
                     "  2 other Quibex boards found.  Please select\n"
                     "  a Quibex from the Tools > Ports menu.\n");
    auto reboots = devices({{"what", "reboot"}});
    // Board 2 is free, but a selected location rules it out, so no second request may appear.
    ASSERT_EQ(reboots.size(), 1u);
    EXPECT_EQ(reboots[0].get("at"), "1");
    strings cmds = loader_commands();
    // After the 41 reads that follow the request, the next pick finds no board at the location and
    // ends the run. The longer final round of 50 reads is not reached, so the total is 42.
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "status"), 1 + 41);
}

}  // namespace
