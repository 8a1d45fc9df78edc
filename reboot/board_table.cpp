// The boards of the one scan and the order in which they are tried.
#include "reboot.h"

#include "../platform/host_system.h"
#include "../usb/board_ids.h"
#include "../usb/usb_registry.h"

#include <cstdio>
#include <cstring>

usb_device* board_table[BOARD_TABLE_SIZE];
// Counts the slots filled since the last clear, including those set to null again; boards_left
// counts the boards that remain.
int board_table_used;
int only_location;
int emulated_first;
int serial_first;

void board_table_clear(void)
{
    for (usb_device*& slot : board_table) slot = nullptr;
    board_table_used = 0;
}

void board_table_add(usb_device* rec)
{
    // A record already waiting keeps its place and is not added twice. Once the table is full,
    // further boards are dropped without a message.
    for (int i = 0; i < board_table_used; ++i)
        if (board_table[i] == rec) return;
    if (board_table_used < BOARD_TABLE_SIZE) board_table[board_table_used++] = rec;
}

// The slot becomes a hole instead of being closed up, so the other boards keep their order and
// pick_board skips it.
void board_table_remove(usb_device* rec)
{
    for (int i = 0; i < board_table_used; ++i)
        if (board_table[i] == rec) board_table[i] = nullptr;
}

int boards_left(void)
{
    int n = 0;
    for (int i = 0; i < board_table_used; ++i)
        if (board_table[i]) ++n;
    return n;
}

// The first flag that is set decides alone: with only_location on, the other two are not looked
// at.
static int preferred(const usb_device* rec)
{
    if (only_location) return std::strcmp(rec->loc, arg_port) == 0;
    if (emulated_first) return emulated_serial_interface(rec->vid, rec->pid) >= 0;
    if (serial_first) return std::strcmp(rec->port, arg_port) == 0;
    return 0;
}

static usb_device* take(int i)
{
    usb_device* rec = board_table[i];
    board_table[i] = nullptr;
    return rec;
}

// Two passes, preferred boards first and then the rest in the order they were added: with A, B, C
// in the table and only B preferred, successive calls give B, A, C and then null.
usb_device* pick_board(void)
{
    for (int i = 0; i < board_table_used; ++i)
        if (board_table[i] && preferred(board_table[i])) return take(i);
    // No other board may stand in for the selected location, so the remaining ones are discarded
    // and boards_left gives 0 from here on.
    if (only_location) {
        board_table_used = 0;
        return nullptr;
    }
    for (int i = 0; i < board_table_used; ++i)
        if (board_table[i]) return take(i);
    return nullptr;
}

int is_com_port_name(const char* text)
{
    return host_is_serial_port_name(text);
}

[[noreturn]] static void selected_board_missing(int announced)
{
    if (announced > 0) {
        std::fputs("Previously selected Quibex port is offline.\n", stderr);
        std::fprintf(stderr, "  %d other Quibex %s found.  Please select\n", announced,
                     announced == 1 ? "board" : "boards");
        std::fprintf(stderr, "  %s Quibex from the Tools > Ports menu.\n", announced == 1 ? "this" : "a");
    } else {
        std::fputs("No Quibex boards were found on any USB ports on your computer.\n", stderr);
        std::fputs("Please press the PROGRAM MODE BUTTON on your Quibex to upload your sketch.\n", stderr);
    }
    std::fflush(stderr);
    reboot_finish(1);
}

void reboot_next_board(void)
{
    // Must be read before pick_board, which sets the count to 0 when the selected location is not
    // found; the message needs the number of boards that were there.
    int announced = board_table_used;
    usb_device* rec = pick_board();
    if (!rec) {
        if (only_location) selected_board_missing(announced);
        return;
    }
    // The board has already left the table at this point, so returning without sending anything
    // still uses up its turn.
    if (rec->vid == QUIBEX_VID && rec->pid == BOOTLOADER_PID) return;  // already there
    if (emulated_serial_interface(rec->vid, rec->pid) >= 0) {
        hid_send_feature(rec);
        return;
    }
    do_reset(rec);
}
