// runtime/run_log.h - the run log: timestamped lines kept in static memory until uploaded.
#pragma once

#include <cstddef>
#include <cstdint>

enum {
    LOG_MAX_ENTRIES = 60000,
    LOG_ARENA_SIZE = 8000000,
    LOG_MIN_FREE = 120,     // an append needs more than 119 free bytes
    LOG_FORMAT_SIZE = 8192, // longest formatted message
};

struct log_entry {
    uint32_t sec;   // seconds since 1970-01-01 UTC, low 32 bits
    uint32_t usec;  // microseconds; the tie-break may push it past 999999
    const char* text;
};

extern int log_verbose;
extern log_entry log_entries[LOG_MAX_ENTRIES];
extern int log_count;
extern char log_arena[LOG_ARENA_SIZE];
extern char* log_cursor;

// Chooses the clock for stamps: 1 for the precise clock (bound by tool_begin), 0 for the
// ordinary one.
void log_use_precise_clock(int precise);

void log_store(const char* text, size_t len);
void log_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_echo(const char* format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void log_fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));
// From now on log_fatal ends the process through exit_process_now instead of the C runtime's
// exit, whose flush of every stream would wait for a thread blocked inside a write of one
// (the serial monitor's console threads, once started).
void log_fatal_exits_at_once(void);

// Empties the log as a whole. Callers hold the log lock (log_lock).
void log_clear_locked(void);

// The lock shared by appends and the upload.
void log_lock(void);
void log_unlock(void);

// Stamps an entry from a raw clock reading with the equal-stamp tie-break.
// Exposed so the tie-break can be tested with chosen readings.
void log_stamp(uint32_t raw_sec, uint32_t raw_usec, uint32_t* sec, uint32_t* usec);
