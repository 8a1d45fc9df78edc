// portlist/port_list.h - one entry per USB location where a board has been seen, and the
// rules by which a location that lost its board is reported gone: after the grace, or as
// soon as the same board is online elsewhere. The programs that report boards (quibex_ports,
// quibex_discovery) supply the two reports.
#pragma once

#include <cstdint>
#include <string>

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
extern int purge_pending;
extern double seconds_per_tick;

// Supplied by each program: an entry announced (created or refreshed by dev), and an entry
// reported gone, just before it is dropped.
void port_entry_announced(const port_entry& entry, const port_device& dev);
void port_entry_gone(const port_entry& entry);

// The announcement and removal of the device at a location, at counter reading now.
void port_add(const port_device& dev, int64_t now);
void port_remove(const char* loc, int64_t now);

// 1 when another online entry has the same non-zero serial number.
int serial_seen_online(const port_entry* entry);
// Reports and drops the entries offline longer than the grace, or whose board is online
// elsewhere; recomputes purge_pending.
void purge_offline_ports(int64_t now);

// The display name of a port text: without the "\\?\" prefix, at most 21 characters.
std::string port_display_name(const char* port);

// Drops every entry (tests).
void ports_reset(void);
