// The status query: "status\n", the keyed reply up to "EOT", retries, and the idle wait.
#include "loader_status.h"

#include "../platform/net.h"
#include "loader_link.h"
#include "run_log.h"
#include "support_notice.h"
#include "tool.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

loader_status_block loader_status_info;

enum {
    STATUS_ATTEMPTS = 4,
    STATUS_FIRST_LINE_MS = 7500,
    STATUS_NEXT_LINE_MS = 3200,
    IDLE_QUERIES = 6,
    IDLE_PAUSE_MS = 50,
    // A whole reply, eight keys and "EOT", each line as late as the limits allow. A reply that
    // goes on past this (lines that never reach "EOT") fails its attempt.
    STATUS_ATTEMPT_MS = STATUS_FIRST_LINE_MS + 8 * STATUS_NEXT_LINE_MS,
};

// One reply line into the block. "online" is tested before "online_count": an online_count
// line fails the "online" test only because its value does not follow the separator.
static void take_status_line(const char* line)
{
    loader_status_block& b = loader_status_info;
    if (kv_parse_int(line, "readable", &b.readable)) b.fieldmask |= 0x01;
    else if (kv_parse_int(line, "auto", &b.auto_mode)) b.fieldmask |= 0x02;
    else if (kv_parse_int(line, "online", &b.online)) b.fieldmask |= 0x04;
    else if (kv_parse_uint(line, "online_count", &b.online_count)) b.fieldmask |= 0x08;
    else if (kv_parse_uint(line, "offline_count", &b.offline_count)) b.fieldmask |= 0x10;
    else if (kv_parse_int(line, "state", &b.state)) b.fieldmask |= 0x20;
    else if (kv_parse_text(line, "dir:", b.dir)) b.fieldmask |= 0x40;
    else if (kv_parse_text(line, "file:", b.file)) b.fieldmask |= 0x80;
}

int loader_status_attempt(int sock)
{
    loader_status_block& b = loader_status_info;
    b.readable = b.auto_mode = b.online = b.state = 0;
    b.online_count = b.offline_count = 0;
    b.dir[0] = b.file[0] = 0;
    b.fieldmask = 0;
    loader_drain(sock);
    net_send(sock, "status\n", 7);
    char line[2048];
    long long deadline = monotonic_ms() + STATUS_ATTEMPT_MS;
    int timeout = STATUS_FIRST_LINE_MS;
    for (;;) {
        long long left = deadline - monotonic_ms();
        if (left <= 0) return 0;
        if (!loader_read_line(sock, line, sizeof line, left < timeout ? (int)left : timeout)) return 0;
        timeout = STATUS_NEXT_LINE_MS;
        if (std::strcmp(line, "EOT") == 0) {
            if (b.fieldmask != 0xFF) return 0;
            log_printf("Status: %d, %d, %d, %u, %u, %d, %s, %s\n", b.readable, b.auto_mode, b.online,
                       b.online_count, b.offline_count, b.state, b.dir, b.file);
            return 1;
        }
        take_status_line(line);
    }
}

int loader_status(int sock)
{
    for (int attempt = 0; attempt < STATUS_ATTEMPTS; ++attempt) {
        if (loader_status_attempt(sock)) return 1;
        sleep_ms(1);
    }
    std::printf("Error reading Quibex Loader status!  (tpc)");
    log_printf("Error reading Quibex Loader status!  fieldmask=%02X\n", loader_status_info.fieldmask);
    std::printf("%s", QUIBEX_SUPPORT_NOTICE);
    std::fflush(stdout);
    loader_upload_log();
    std::exit(1);
}

int loader_wait_idle(void)
{
    for (int i = 0; i < IDLE_QUERIES; ++i) {
        loader_status(loader_sock);
        if (loader_status_info.state == 0) return 1;
        sleep_ms(IDLE_PAUSE_MS);
    }
    return 0;
}

int loader_readable(void) { return loader_status_info.readable != 0; }
int loader_auto(void) { return loader_status_info.auto_mode != 0; }
int loader_online(void) { return loader_status_info.online != 0; }
unsigned loader_online_count(void) { return loader_status_info.online_count; }
const char* loader_dir(void) { return loader_status_info.dir; }
const char* loader_file(void) { return loader_status_info.file; }
