// ports/ports.h - quibex_ports: one entry per USB location where a board has been seen, and
// the documents that tell the IDE about them.
#pragma once

#include <cstdint>

enum {
    PORT_TEXT_SIZE = 512,       // loc and label of an entry
    PORT_DISPLAY_NAME_MAX = 21, // characters of a port text shown in a label
};

// The grace a location gets without a device before it is reported gone, in seconds.
constexpr double PURGE_GRACE_SECONDS = 1.6;
// The poll of the main loop while some location is offline and not yet reported.
constexpr int PURGE_POLL_MS = 100;

struct port_entry {
    char loc[PORT_TEXT_SIZE];
    char label[PORT_TEXT_SIZE];
    uint32_t serial_number;  // as first seen; 0 = none
    int is_online;
    int board_code;          // learned once, never cleared
    int64_t changed_at;      // performance counter at the last announcement or removal
    port_entry* prev;
    port_entry* next;
};

// What the hooks read of a registry record.
struct port_device {
    const char* loc;
    const char* port;
    unsigned vid, pid, ver;
    int board_code;
    uint32_t serial_number;
};

extern port_entry* port_list;
extern int json_dialect;       // 0 list mode, 1 flat form, 2 event form
extern int purge_pending;
extern double seconds_per_tick;

// The options, found anywhere in the command-line text (null: none). Sets log_verbose and
// prints the "-v" banner, sets json_dialect. Returns 1 for list mode.
int ports_read_options(const char* command_line);

// The announcement and removal of the device at a location, at counter reading now.
void port_add(const port_device& dev, int64_t now);
void port_remove(const char* loc, int64_t now);

// 1 when another online entry has the same non-zero serial number.
int serial_seen_online(const port_entry* entry);
// Reports and drops the entries offline longer than the grace, or whose board is online
// elsewhere; recomputes purge_pending.
void purge_offline_ports(int64_t now);

// List mode: "loc label" of every entry.
void ports_print_list(void);

// The tool: options, then list mode or start-up and the endless main loop.
struct platform_module;
int ports_main(platform_module* instance);

// After each wait of the loop (result and raw as wait_any_or_message gives them): the purge
// while one is pending, the drain of a waiting message or the log line of a failed wait, and
// the log uploads. Returns the pause before the next pass, in ms (0: none).
struct platform_window;
int ports_after_wait(platform_window* window, int result, int raw);

// Drops every entry (tests).
void ports_reset(void);
