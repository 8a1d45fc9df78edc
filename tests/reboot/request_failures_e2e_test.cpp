// Requests that cannot reach the board: their texts, and the status reads that go on after them.
#include "reboot_e2e.h"

#include <algorithm>

namespace {

const std::string more_ideas = "  more ideas... https://www.quibex.invalid/reboot-help\n";

bool has(const strings& texts, const std::string& t)
{
    return std::find(texts.begin(), texts.end(), t) != texts.end();
}

TEST_F(RebootTool, ARequestThatCannotBeSentIsReportedAndTheLoaderIsStillWatched)
{
    // The fault may be empty, which installs none. The err text must match the tool's whole error
    // output, while logged is just the beginning of one log entry.
    struct row {
        const char* name;
        strings board;
        strings fault;
        std::string err;
        std::string logged;
    };
    const std::vector<row> rows = {
        {"HID interface in use", {"pid=0x0486"}, {"1:mi_01", "open", "32"},
         "Error opening HID device\n  Windows Error Info: The process cannot access the file because it is being "
         "used by another process.\n",
         "error opening \\\\?\\hid#vid_16c0&pid_0486&mi_01"},
        {"feature report refused", {"pid=0x0486"}, {"1:mi_01", "feature"}, "error sending reboot command (HID)\n",
         "error opening reboot command\n"},
        {"COM port refused", {"pid=0x0483", "com=9"}, {"1:com", "open", "5"},
         "Unable to open COM9 for reboot request\n  Windows Error Info: Access is denied.\n" + more_ideas,
         "do_reset (serial) COM9\n"},
        {"COM node not there yet", {"pid=0x0483", "com_delay=60000"}, {},
         "Unable to open [no_device] for reboot request\n"
         "  Windows Error Info: The system cannot find the file specified.\n" + more_ideas,
         "do_reset (serial) [no_device]\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        plug("1", r.board);
        // The fault goes in after the plug and before the tool starts, so the tool's first attempt
        // already meets it.
        if (!r.fault.empty()) {
            strings words = {"fault"};
            words.insert(words.end(), r.fault.begin(), r.fault.end());
            ASSERT_TRUE(world.ok(words));
        }
        start_loader();
        start({});
        // The reads after the request go on until the Loader counts a board.
        ASSERT_TRUE(loader.wait_for("cmd", 8));
        // This is what lets the tool finish: no board really rebooted, yet the status reads end
        // and the exit status is 0.
        ASSERT_EQ(control("came-online"), "Ok");
        child_result c = finish();
        EXPECT_EQ(c.exit_status, 0);
        EXPECT_EQ(c.err, r.err);
        // Read after finish, when the link is closing, so the last batch is included.
        strings log = loader_log();
        bool logged = std::any_of(log.begin(), log.end(),
                                  [&](const std::string& t) { return t.rfind(r.logged, 0) == 0; });
        EXPECT_TRUE(logged) << r.logged;
        EXPECT_TRUE(has(log, "Success\n"));
        // Frees the control port, socket 1 and the fault table, all of which the next row uses
        // again.
        loader.child.stop();
        ASSERT_TRUE(world.ok({"unplug", "1"}));
        ASSERT_TRUE(world.ok({"fault", "clear"}));
    }
    // Checked once for all rows: the transcript covers the whole test, and a single reboot in it
    // would mean that a refused request got through.
    EXPECT_TRUE(devices({{"what", "reboot"}}).empty());
}

TEST_F(RebootTool, AnErrorWithoutSystemTextDoesNotRepeatTheTextOfAnEarlierOne)
{
    plug("1", {"pid=0x0483", "com=3"});
    plug("2", {"pid=0x0486"});
    // Code 5 has a system text and 1234 has none. Board 2 is tried first, so a text buffer that is
    // not emptied would show "Access is denied." again after the COM3 error.
    ASSERT_TRUE(world.ok({"fault", "2:mi_01", "open", "5"}));
    ASSERT_TRUE(world.ok({"fault", "1:com", "open", "1234"}));
    start_loader();
    start({});
    // The refused open on board 1 is the second of the two failures, so both have happened before
    // the Loader is told that a board is online.
    ASSERT_TRUE(wait_until([&] { return devices({{"what", "open"}, {"at", "1"}}).size() == 1; }, 15000));
    ASSERT_EQ(control("came-online"), "Ok");
    child_result c = finish();
    EXPECT_EQ(c.exit_status, 0);
    EXPECT_EQ(c.err, "Found 2 Quibex boards, but using auto-search to find board for upload.\n"
                     "Please use Tools > Ports(Quibex) to select the specific board.\n"
                     "Error opening HID device\n  Windows Error Info: Access is denied.\n"
                     "Unable to open COM3 for reboot request\n  Windows Error Info: \n" + more_ideas);
}

}  // namespace
