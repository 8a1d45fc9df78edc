// The run log. All storage is static: an append never allocates and never fails for memory.
#include "run_log.h"

#include "../platform/clock.h"
#include "../platform/console.h"
#include "../platform/lock.h"
#include "loader_link.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int log_verbose = 0;
log_entry log_entries[LOG_MAX_ENTRIES];
int log_count = 0;
char log_arena[LOG_ARENA_SIZE];
char* log_cursor = log_arena;

static int use_precise_clock = 0;
// The last raw reading, kept without the tie-break, so that a repeat is recognised however often
// it comes.
static uint32_t last_stamp_sec = 0;
static uint32_t last_stamp_usec = 0;
static uint32_t stamp_repeat = 0;

void log_use_precise_clock(int precise) { use_precise_clock = precise; }

void log_lock(void) { run_log_lock(); }
void log_unlock(void) { run_log_unlock(); }

void log_stamp(uint32_t raw_sec, uint32_t raw_usec, uint32_t* sec, uint32_t* usec)
{
    *sec = raw_sec;
    *usec = raw_usec;
    // Three appends that all read 10 s and 999999 us are stamped 999999, 1000000 and 1000001, so
    // their order stays visible.
    if (raw_sec == last_stamp_sec && raw_usec == last_stamp_usec) {
        ++stamp_repeat;
        *usec = raw_usec + stamp_repeat;  // no carry into sec
    } else {
        last_stamp_sec = raw_sec;
        last_stamp_usec = raw_usec;
        stamp_repeat = 0;
    }
}

static void read_clock(uint32_t* sec, uint32_t* usec)
{
    if (use_precise_clock) {
        // The reading counts 100 ns ticks from 1601: dividing by 10 gives microseconds, and the
        // constant is the distance from 1601 to 1970 in microseconds.
        unsigned long long us = precise_clock_read() / 10ULL - 11644473600000000ULL;
        *sec = (uint32_t)(us / 1000000ULL);
        *usec = (uint32_t)(us % 1000000ULL);
    } else {
        unsigned long long s;
        unsigned u;
        system_time_read(&s, &u);
        *sec = (uint32_t)s;
        *usec = u;
    }
}

// A message is dropped silently when no entry is free or fewer than LOG_MIN_FREE bytes remain. The
// clock is read under the lock, so stamps are taken in entry order and appends cannot disturb each
// other's tie-break.
void log_store(const char* text, size_t len)
{
    log_lock();
    size_t free_bytes = (size_t)(log_arena + LOG_ARENA_SIZE - log_cursor);
    if (log_count < LOG_MAX_ENTRIES && free_bytes >= LOG_MIN_FREE) {
        uint32_t raw_sec, raw_usec;
        read_clock(&raw_sec, &raw_usec);
        log_entry& e = log_entries[log_count];
        log_stamp(raw_sec, raw_usec, &e.sec, &e.usec);
        // One byte stays for the terminator: with 120 bytes free, a 200-character text is cut to
        // 119 and the cursor lands on the arena's end, where the next append finds no room.
        if (len >= free_bytes) len = free_bytes - 1;
        std::memcpy(log_cursor, text, len);
        log_cursor[len] = 0;
        e.text = log_cursor;
        log_cursor += len + 1;
        ++log_count;
    }
    log_unlock();
}

void log_clear_locked(void)
{
    // Entries and text stay in place until later appends overwrite them.
    log_count = 0;
    log_cursor = log_arena;
}

// Formats into buf (LOG_FORMAT_SIZE characters and a terminator); the length, or 0 when the
// message is empty, too long or unformattable.
static int format_message(char* buf, const char* format, va_list ap)
{
    // vsnprintf returns the full length it needed, so a message of 8193 characters is recognised
    // and dropped whole, not cut.
    int n = std::vsnprintf(buf, LOG_FORMAT_SIZE + 1, format, ap);
    if (n <= 0 || n > LOG_FORMAT_SIZE) return 0;
    return n;
}

void log_printf(const char* format, ...)
{
    char buf[LOG_FORMAT_SIZE + 1];
    va_list ap;
    va_start(ap, format);
    int n = format_message(buf, format, ap);
    va_end(ap);
    if (n) log_store(buf, (size_t)n);
}

static void echo_to_stderr(const char* text, int len)
{
    std::fwrite(text, 1, (size_t)len, stderr);
    std::fflush(stderr);
}

void log_echo(const char* format, ...)
{
    char buf[LOG_FORMAT_SIZE + 1];
    va_list ap;
    va_start(ap, format);
    int n = format_message(buf, format, ap);
    va_end(ap);
    if (!n) return;
    if (log_verbose) echo_to_stderr(buf, n);
    log_store(buf, (size_t)n);
}

static int fatal_exits_at_once = 0;

void log_fatal(const char* format, ...)
{
    char buf[LOG_FORMAT_SIZE + 1];
    va_list ap;
    va_start(ap, format);
    int n = format_message(buf, format, ap);
    va_end(ap);
    if (n) {
        echo_to_stderr(buf, n);
        log_store(buf, (size_t)n);
    }
    // The log lives only in this process's memory, so it must go out before the exit.
    loader_upload_log_and_close();
    if (fatal_exits_at_once) exit_process_now(1);
    std::exit(1);
}

void log_fatal_exits_at_once(void) { fatal_exits_at_once = 1; }
