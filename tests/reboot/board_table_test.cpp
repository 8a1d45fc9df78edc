// The order in which the board table gives out its boards under each port choice, the
// options, and the system error text.
#include "reboot/reboot.h"

#include "platform/os_error.h"
#include "usb/usb_registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Fills the board table and the option globals directly, then checks what the selection code makes
// of them. A fixture announces three boards, and draining them through pick_board shows the order
// that each flag and arg_port value produces. The option tests go one step back, from the command
// line to the globals and from those to the three selection flags. The table and the flags are
// global and outlast a test, so they are reset before the selection tests use them.
usb_device board(const char* loc, const char* port, int pid)
{
    usb_device d{};
    std::strcpy(d.loc, loc);
    std::strcpy(d.port, port);
    d.vid = 0x16C0;
    d.pid = pid;
    return d;
}

// The table keeps pointers, as the comparisons with &com7 show, so the boards are members that
// live as long as the test.
struct BoardTable : ::testing::Test {
    // Slot order: a bootloader, a COM board on COM7, an emulated-serial board.
    usb_device boot = board("usb:0/140000/0/1", "\\\\?\\hid#boot", 0x0478);
    usb_device com7 = board("usb:0/140000/0/2", "COM7", 0x0483);
    usb_device hid = board("usb:0/140000/0/3", "\\\\?\\hid#vid_16c0&pid_0486&mi_01", 0x0486);

    void SetUp() override
    {
        board_table_clear();
        only_location = emulated_first = serial_first = 0;
        for (usb_device* d : {&boot, &com7, &hid}) board_table_add(d);
    }
    // Drains the table: a picked board is not handed out again, so the loop ends with the nullptr
    // that pick_board returns when none is left.
    std::vector<std::string> order()
    {
        std::vector<std::string> locs;
        while (usb_device* d = pick_board()) locs.push_back(d->loc);
        return locs;
    }
};

TEST_F(BoardTable, EachPortChoiceGivesItsOrder)
{
    struct row {
        int* flag;
        const char* port;
        std::vector<std::string> order;
    };
    const std::vector<row> rows = {
        {nullptr, "", {"usb:0/140000/0/1", "usb:0/140000/0/2", "usb:0/140000/0/3"}},
        {&emulated_first, "fake serial", {"usb:0/140000/0/3", "usb:0/140000/0/1", "usb:0/140000/0/2"}},
        {&serial_first, "COM7", {"usb:0/140000/0/2", "usb:0/140000/0/1", "usb:0/140000/0/3"}},
        {&serial_first, "COM9", {"usb:0/140000/0/1", "usb:0/140000/0/2", "usb:0/140000/0/3"}},
        {&only_location, "usb:0/140000/0/3", {"usb:0/140000/0/3"}},
        {&only_location, "usb:0/140000/0/9", {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.port);
        // The row before drained the table and may have left its flag set, so the fixture is
        // prepared again for each row.
        SetUp();
        char port[32];
        std::strcpy(port, r.port);
        arg_port = port;
        if (r.flag) *r.flag = 1;
        EXPECT_EQ(order(), r.order);
        EXPECT_EQ(boards_left(), 0);
    }
}

TEST_F(BoardTable, TakingABoardLeavesTheCountOfAnnouncedBoardsUntilTheOnlyLocationIsGone)
{
    char port[] = "usb:0/140000/0/2";
    arg_port = port;
    only_location = 1;
    EXPECT_EQ(pick_board(), &com7);
    EXPECT_EQ(board_table_used, 3);
    EXPECT_EQ(boards_left(), 2);
    // Boards 1 and 3 are still there but at other locations, so this pick finds nothing and also
    // empties the table, which takes both counts to 0.
    EXPECT_EQ(pick_board(), nullptr);
    EXPECT_EQ(board_table_used, 0);
    EXPECT_EQ(boards_left(), 0);
}

TEST_F(BoardTable, AnnouncementsAreKeptOnceAndUpToFiveHundred)
{
    board_table_add(&com7);
    EXPECT_EQ(board_table_used, 3);
    board_table_remove(&com7);
    EXPECT_EQ(board_table_used, 3);
    EXPECT_EQ(boards_left(), 2);

    board_table_clear();
    // Equal copies of com7 at different addresses each get a slot, so a duplicate is the same
    // pointer, not the same contents. The last 5 meet a full table and are dropped.
    std::vector<usb_device> many(BOARD_TABLE_SIZE + 5, com7);
    for (usb_device& d : many) board_table_add(&d);
    EXPECT_EQ(board_table_used, BOARD_TABLE_SIZE);
    EXPECT_EQ(board_table[BOARD_TABLE_SIZE - 1], &many[BOARD_TABLE_SIZE - 1]);
}

TEST(RebootOptions, QuotesAreTakenOffAndLaterValuesWin)
{
    // "-portprotocol=" also begins with "-port", yet must not replace the port given before it.
    char a0[] = "quibex_reboot", a1[] = "-port=COM3", a2[] = "-port=\"COM4\"", a3[] = "-portprotocol=serial",
         a4[] = "-s", a5[] = "-sx", a6[] = "-board=quibex41";
    char* argv[] = {a0, a1, a2, a3, a4, a5, a6};
    reboot_read_args(7, argv);
    EXPECT_STREQ(arg_port, "COM4");
    EXPECT_STREQ(arg_portprotocol, "serial");
    EXPECT_STREQ(arg_board, "quibex41");
    EXPECT_EQ(direct_only, 1);
    std::free(arg_port);  // the copy without quotes
}

TEST(RebootOptions, TheSelectionRuleThatMatchesFirstWins)
{
    struct row {
        const char* port;
        const char* protocol;
        int only, emulated, serial;
    };
    // The protocol "Quibex" takes even "fake serial" as a location. The other two rules need
    // "serial" in exactly this case, and a null protocol selects nothing.
    const row rows[] = {
        {"fake serial", "Quibex", 1, 0, 0}, {"fake serial", "serial", 0, 1, 0}, {"COM7", "serial", 0, 0, 1},
        {"com7", "serial", 0, 0, 0},        {"COM7", "Serial", 0, 0, 0},        {"COM7", nullptr, 0, 0, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.port) + " / " + (r.protocol ? r.protocol : "none"));
        only_location = emulated_first = serial_first = 0;
        arg_port = const_cast<char*>(r.port);
        arg_portprotocol = const_cast<char*>(r.protocol);
        reboot_choose_selection();
        EXPECT_EQ(only_location, r.only);
        EXPECT_EQ(emulated_first, r.emulated);
        EXPECT_EQ(serial_first, r.serial);
    }
    // The three letters are enough for a COM name; no number has to follow.
    EXPECT_EQ(is_com_port_name("COM"), 1);
    EXPECT_EQ(is_com_port_name("CO"), 0);
}

TEST(RebootErrorText, LineEndsAreCutAndAnUnknownCodeGivesNoText)
{
    char raw[256] = {0};
    ASSERT_GT(os_error_text(OS_ERROR_ACCESS_DENIED, OS_LANG_ZERO, raw, sizeof raw), 2u);
    std::string text = raw;
    ASSERT_EQ(text.substr(text.size() - 2), "\r\n");
    // windows_error_text takes its code from the last error, so no other system call may come
    // between the two.
    os_set_last_error(OS_ERROR_ACCESS_DENIED);
    EXPECT_EQ(windows_error_text(), text.substr(0, text.size() - 2));
    // Not the previous failure's text.
    os_set_last_error(0x7FFF0001);
    EXPECT_STREQ(windows_error_text(), "");
}

}  // namespace
