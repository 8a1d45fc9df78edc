// reboot/reboot.h - quibex_reboot: the boards of one registry scan, the requests that send a
// board into its bootloader, and the Loader conversation that watches it come online.
#pragma once

struct usb_device;

enum {
    BOARD_TABLE_SIZE = 500,
    ERROR_TEXT_SIZE = 256,
    SERIAL_PATH_MAX = 255,
    REBOOT_REPORT_SIZE = 5,  // report number 0, then the reboot code
};

// The 4 bytes that the board firmware takes as the reboot request, in every personality.
extern const unsigned char reboot_code[4];

// Boards announced by the scan, in announcement order; a slot taken out is emptied, never
// compacted, so board_table_used stays the number announced.
extern usb_device* board_table[BOARD_TABLE_SIZE];
extern int board_table_used;

// The IDE's port choice: at most one of these is set.
extern int only_location;   // only the board whose loc is arg_port
extern int emulated_first;  // boards with emulated serial first
extern int serial_first;    // the board whose port is arg_port first

// Option values (none: null).
extern char* arg_board;
extern char* arg_port;
extern char* arg_portlabel;
extern char* arg_portprotocol;
extern int direct_only;

// The table.
void board_table_clear(void);
void board_table_add(usb_device* rec);
void board_table_remove(usb_device* rec);
int boards_left(void);
usb_device* pick_board(void);

// Takes the next board and sends it the request of its personality; ends the run (status 1)
// when only one location may be tried and it holds no board.
void reboot_next_board(void);

// 1 when the text names a serial port as the system lists it ("COM7"; a tty node on Linux).
int is_com_port_name(const char* text);

// The requests (fire-and-forget).
int hid_send_feature(usb_device* rec);
void do_reset(usb_device* rec);
void disk_safe_remove(usb_device* rec);
int eject_with_retries(unsigned node);

// The system's text for the last error, without its line end; empty when it has none.
const char* windows_error_text(void);

// Options.
void reboot_read_args(int argc, char** argv);
// Logs the option values and sets the selection flag they call for.
void reboot_choose_selection(void);

// Uploads the log, closes the Loader link and standard error, and ends the process.
[[noreturn]] void reboot_finish(int status);

// The whole run; returns 0 only after "-s", every other end goes through reboot_finish.
int reboot_main(int argc, char** argv);
