// serialcore/serial_port.h - the board at one USB location, its port opened whenever it is
// present, and its bytes moved between the port and the two rings. Shared by the programs
// that relay a board's serial data (quibex_serialmon, quibex_monitor).
#pragma once

#include "platform/device_file.h"
#include "platform/window.h"

enum {
    PORT_CHUNK_MAX = 16384,      // bytes of one port read or write
    HID_RX_REPORT_SIZE = 65,     // report number and 64 data bytes
    HID_TX_REPORT_SIZE = 33,     // report number 0 and 32 data bytes
    HID_TX_PAYLOAD_MAX = 32,
    XP_RETRY_PASSES = 8,         // quick rescans owed per partial report of the target
    XP_RETRY_MS = 250,
    LAST_FAILED_PORT_SIZE = 64,
    SHORT_PORT_NAME_MAX = 21,
};

// The state of the followed board; main thread only (the hooks run on it, inside the scan).
extern const char* target_location;
extern device_file* port_handle;  // null while no port is open
extern int port_is_emulated;
extern int read_pending;
extern int write_pending;
extern int xp_retry_count;

// The line settings a COM port opens with (its default configuration, set before each open).
struct port_line_settings {
    unsigned baud_rate;  // 9600
    unsigned byte_size;  // 8
    unsigned parity;     // 0 none, 1 odd, 2 even (the DCB's Parity)
    unsigned stop_bits;  // 0 one, 2 two (the DCB's StopBits)
};
extern port_line_settings port_lines;

// A port text for display: without its "\\.\" and then "\\?\" prefix, cut to 21 characters
// and "..." (in a buffer that the next shortening call overwrites).
const char* short_port_name(const char* text);

// The port I/O of the main loop. port_io_init creates the overlapped records and their
// events; port_wait_list issues reads and writes on the open port and fills the wait list
// (at most 2 entries; none from a port whose transfers both fail), returning its count; port_io_completed acts on entry index of it.
void port_io_init(void);
int port_wait_list(platform_event** list);
void port_io_completed(platform_event* const* list, int index);
// After two failing transfers in a row, that direction (reads or writes) stops until this is
// called: by the relay loop after each rescan (a device change) and when the port is closed.
void port_io_resume(void);

// Closes the open port as a removal of the board does ("Disconnect" on stderr); nothing when
// none is open.
void port_close_now(void);

// One pass of the relay loop: the scan when one is due, the port's transfers issued, and one
// wait that also ends for a sent message or for one of the caller's extra events (at most 3).
// Returns the index among extra of the event that ended the wait, or -1.
int relay_loop_pass(platform_window* window, platform_event* const* extra, int extra_count);
