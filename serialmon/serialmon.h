// serialmon/serialmon.h - quibex_serialmon: the board at one USB location, its port opened
// whenever it is present, relayed to and from standard input and output.
#pragma once

#include "platform/device_file.h"
#include "platform/window.h"

enum {
    CMDLINE_SIZE = 1024,
    CMDLINE_WORDS = 100,
    PORT_CHUNK_MAX = 16384,      // bytes of one port read or write
    HID_RX_REPORT_SIZE = 65,     // report number and 64 data bytes
    HID_TX_REPORT_SIZE = 33,     // report number 0 and 32 data bytes
    HID_TX_PAYLOAD_MAX = 32,
    XP_RETRY_PASSES = 8,         // quick rescans owed per partial report of the target
    XP_RETRY_MS = 250,
    LAST_FAILED_PORT_SIZE = 64,
    SHORT_PORT_NAME_MAX = 21,
};

// The monitor's state; main thread only (the hooks run on it, inside the scan).
extern const char* target_location;
extern device_file* port_handle;  // null while no port is open
extern int port_is_emulated;
extern int read_pending;
extern int write_pending;
extern int xp_retry_count;

// Splits text in place into at most capacity words; the number of words stored.
int split_command_line(char* text, char** words, int capacity);
// The usage line on stderr, then exit status 1.
[[noreturn]] void serialmon_usage(void);

// A port text for display: without its "\\.\" and then "\\?\" prefix, cut to 21 characters
// and "..." (in a buffer that the next shortening call overwrites).
const char* short_port_name(const char* text);

// The port I/O of the main loop. port_io_init creates the overlapped records and their
// events; port_wait_list issues reads and writes on the open port and fills the wait list
// (at most 2 entries), returning its count; port_io_completed acts on entry index of it.
void port_io_init(void);
int port_wait_list(platform_event** list);
void port_io_completed(platform_event* const* list, int index);

[[noreturn]] void serialmon_main(platform_module* instance);
