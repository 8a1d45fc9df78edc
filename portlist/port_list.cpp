// The entries of the board-reporting programs, one per location, and their life: announced,
// removed, and reported gone after the grace or as soon as the same board is online elsewhere.
#include "port_list.h"

#include "../runtime/run_log.h"
#include "../usb/board_ids.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

port_entry* port_list = nullptr;
// Set by port_remove while an offline entry may be waiting, and recomputed by each purge.
int purge_pending = 0;
// Turns the tick differences into seconds; while it is 0 every offline entry has age 0.
double seconds_per_tick = 0;

static port_entry* port_list_tail(void)
{
    port_entry* e = port_list;
    while (e && e->next) e = e->next;
    return e;
}

static port_entry* find_entry(const char* loc)
{
    for (port_entry* e = port_list; e; e = e->next)
        if (std::strcmp(e->loc, loc) == 0) return e;
    return nullptr;
}

// Frees the entry too, so a caller walking the list must have read next beforehand.
static void unlink_entry(port_entry* e)
{
    if (e->prev) e->prev->next = e->next;
    else port_list = e->next;
    if (e->next) e->next->prev = e->prev;
    std::free(e);
}

void port_add(const port_device& dev, int64_t now)
{
    port_entry* e = find_entry(dev.loc);
    if (!e) {
        e = (port_entry*)std::calloc(1, sizeof(port_entry));
        if (!e) return;  // dropped; the next announcement of the location tries again
        std::snprintf(e->loc, sizeof e->loc, "%s", dev.loc);
        e->serial_number = dev.serial_number;
        // New entries go to the end, which keeps the list in order of first announcement.
        e->prev = port_list_tail();
        if (e->prev) e->prev->next = e;
        else port_list = e;
    }
    // An announcement without a board code keeps the one already known, and the label below uses
    // it.
    if (dev.board_code) e->board_code = dev.board_code;
    e->is_online = 1;
    e->changed_at = now;
    std::snprintf(e->label, sizeof e->label, "%s (%s) %s", port_display_name(dev.port).c_str(),
                  board_name(e->board_code), usb_type_name(dev.vid, dev.pid, dev.ver));
    log_echo("usb_add: %s  %s\n", dev.loc, e->label);
    port_entry_announced(*e, dev);
}

// Only marks the entry offline and starts its grace; purge_offline_ports frees it later. A
// port_add for the same location before then revives it.
void port_remove(const char* loc, int64_t now)
{
    for (port_entry* e = port_list; e; e = e->next) {
        if (std::strcmp(e->loc, loc) != 0) continue;
        e->is_online = 0;
        e->changed_at = now;
        purge_pending = 1;
    }
    log_echo("usb_remove: %s\n", loc);
}

int serial_seen_online(const port_entry* entry)
{
    for (const port_entry* e = port_list; e; e = e->next) {
        // A zero serial_number identifies no board and never matches. The entry asked about is
        // offline, so it cannot match itself.
        if (e->is_online && e->serial_number && e->serial_number == entry->serial_number) {
            log_echo("purge quick, seen online\n");
            return 1;
        }
    }
    return 0;
}

void purge_offline_ports(int64_t now)
{
    int still_waiting = 0;
    port_entry* next;
    for (port_entry* e = port_list; e; e = next) {
        // Read first, because unlink_entry may free e below.
        next = e->next;
        if (e->is_online) continue;
        // With 0.001 seconds per tick, 2500 ticks since the removal give an age of 2.5.
        double age = (double)(now - e->changed_at) * seconds_per_tick;
        // An entry stays only while it is within the grace and its board is not online elsewhere;
        // once the grace is over, the list is not searched.
        if (age <= PURGE_GRACE_SECONDS && !serial_seen_online(e)) {
            still_waiting = 1;
            continue;
        }
        log_echo("purge, name=%s, loc=%s, age=%.3f sec\n", e->label, e->loc, age);
        // The entry must still exist for this report, so it is unlinked afterwards.
        port_entry_gone(*e);
        unlink_entry(e);
    }
    purge_pending = still_waiting;
}

std::string port_display_name(const char* port)
{
    if (std::strncmp(port, "\\\\?\\", 4) == 0) port += 4;
    return std::string(port, strnlen(port, PORT_DISPLAY_NAME_MAX));
}

// Frees every entry without calling port_entry_gone.
void ports_reset(void)
{
    while (port_list) unlink_entry(port_list);
    purge_pending = 0;
}
