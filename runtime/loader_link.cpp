// The Loader link: port search, greeting, line framing, commands, log batches, disconnect.
#include "loader_link.h"

#include "../platform/clock.h"
#include "../platform/host_system.h"
#include "../platform/net.h"
#include "../platform/tcp_table.h"
#include "run_log.h"
#include "support_notice.h"
#include "tool.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

const int loader_ports[3] = {3149, 25981, 6837};

int loader_sock = -1;
int loader_major = 0;
int loader_minor = 0;
unsigned char loader_rx_buffer[LOADER_RX_SIZE];
int loader_rx_count = 0;

static int ok_timeout_override = 0;
static int tcp_table_tried = 0;
static int tcp_table_available = 0;

// Set while the bytes of a line too long for the receive buffer are being skipped up to and
// including its line feed; the line's first part was already handed out.
static int loader_rx_skipping = 0;

static const char greeting_prefix[] = "Quibex Loader ";
enum { GREETING_PREFIX_LEN = 14, TCP_TABLE_SIZE = 65536, TCP_TABLE_TRIES = 4 };

// ntohl / ntohs of values as the TCP table stores them (network byte order in memory).
static unsigned net_to_host32(unsigned v)
{
    unsigned char b[4];
    std::memcpy(b, &v, 4);
    return (unsigned)b[0] << 24 | (unsigned)b[1] << 16 | (unsigned)b[2] << 8 | b[3];
}

static unsigned net_to_host16(unsigned v)
{
    unsigned short low = (unsigned short)v;
    unsigned char b[2];
    std::memcpy(b, &low, 2);
    return (unsigned)b[0] << 8 | b[1];
}

static void tcp_table_api_load(void)
{
    if (tcp_table_tried) return;
    tcp_table_tried = 1;
    switch (tcp_table_bind()) {
    case TCP_TABLE_BOUND:
        tcp_table_available = 1;
        break;
    case TCP_TABLE_NO_LIBRARY:
        log_echo("LoadLibrary iphlpapi failed\n");
        break;
    case TCP_TABLE_NO_FUNCTION:
        log_echo("GetProcAddress for GetTcpTable in iphlpapi failed\n");
        break;
    }
}

// Which candidates listen on 127.0.0.1, by the system's TCP table. Without a table none does.
static void find_listening_candidates(int listening[3])
{
    for (int i = 0; i < 3; ++i) listening[i] = 0;
    tcp_table_api_load();
    if (!tcp_table_available) return;
    // A busy machine's table outgrows the first buffer: read it again at the size the system
    // reports (which may grow once more in between, hence a few tries). The buffer is kept.
    static void* table_storage;
    static unsigned table_size;
    tcp_table_result result = TCP_TABLE_TOO_SMALL;
    unsigned wanted = table_size > TCP_TABLE_SIZE ? table_size : (unsigned)TCP_TABLE_SIZE;
    for (int attempt = 0; attempt < TCP_TABLE_TRIES && result == TCP_TABLE_TOO_SMALL; ++attempt) {
        if (wanted > table_size) {
            void* grown = std::realloc(table_storage, wanted);
            if (!grown) return;
            table_storage = grown;
            table_size = wanted;
        }
        unsigned size = table_size;
        result = tcp_table_read(table_storage, &size);
        if (result == TCP_TABLE_TOO_SMALL && size <= table_size) return;  // nothing more to try
        wanted = size;
    }
    if (result != TCP_TABLE_READ) return;
    const tcp_table* table = (const tcp_table*)table_storage;
    unsigned max_rows = (unsigned)((table_size - sizeof(unsigned)) / sizeof(tcp_table_row));
    unsigned rows = table->num_entries < max_rows ? table->num_entries : max_rows;
    for (unsigned r = 0; r < rows; ++r) {
        const tcp_table_row& row = table->rows[r];
        if (row.state != TCP_STATE_LISTEN || net_to_host32(row.local_addr) != 0x7F000001u) continue;
        unsigned port = net_to_host16(row.local_port);
        for (int i = 0; i < 3; ++i)
            if (port == (unsigned)loader_ports[i]) listening[i] = 1;
    }
}

static int read_greeting(void)
{
    char line[80];
    if (!loader_read_line(loader_sock, line, sizeof line, LOADER_GREETING_WAIT_MS)) return 0;
    if (std::strncmp(line, greeting_prefix, GREETING_PREFIX_LEN) != 0) return 0;
    // Major, point, minor; a part beyond the range of int is no version at all.
    const char* p = line + GREETING_PREFIX_LEN;
    long long major, minor;
    if (!kv_read_number(&p, INT_MIN, INT_MAX, &major) || *p++ != '.') return 0;
    if (!kv_read_number(&p, INT_MIN, INT_MAX, &minor)) return 0;
    loader_major = (int)major;
    loader_minor = (int)minor;
    return 1;
}

int loader_open(void)
{
    if (loader_sock >= 0) return 1;
    int listening[3];
    find_listening_candidates(listening);
    for (int i = 0; i < 3; ++i) {
        if (!listening[i]) continue;
        // A new link starts with nothing received: what an earlier candidate sent is not its.
        loader_rx_count = 0;
        loader_rx_skipping = 0;
        loader_sock = net_tcp_socket();
        if (loader_sock < 0) {
            log_printf("Unable to create localhost IPC socket\n");
            std::FILE* out = tool_message_stream();
            std::fprintf(out, "Unable to create localhost IPC socket\n");
            std::fprintf(out, "%s", QUIBEX_SUPPORT_NOTICE);
            std::fflush(out);
            loader_sock = -1;
            return 0;
        }
        if (net_connect_loopback(loader_sock, loader_ports[i]) && read_greeting()) {
            // A Loader that stops reading must not hold an upload in send for good.
            net_send_time_limit(loader_sock, LOADER_SEND_LIMIT_MS);
            return 1;
        }
        net_close(loader_sock);
        loader_sock = -1;
    }
    loader_sock = -1;
    return 0;
}

// Hands out the first complete line of the receive buffer, if there is one.
static int take_line(char* buf, int size)
{
    unsigned char* lf = (unsigned char*)std::memchr(loader_rx_buffer, '\n', (size_t)loader_rx_count);
    if (!lf) return 0;
    int i = (int)(lf - loader_rx_buffer);
    int n = i < size - 1 ? i : size - 1;
    std::memcpy(buf, loader_rx_buffer, (size_t)n);
    buf[n] = 0;
    if (n > 0 && buf[n - 1] == '\r') buf[n - 1] = 0;
    loader_rx_count -= i + 1;
    std::memmove(loader_rx_buffer, loader_rx_buffer + i + 1, (size_t)loader_rx_count);
    return 1;
}

// Drops the bytes of an over-long line up to and including its line feed. 1 when the line
// feed was found.
static int skip_rest_of_long_line(void)
{
    unsigned char* lf = (unsigned char*)std::memchr(loader_rx_buffer, '\n', (size_t)loader_rx_count);
    if (!lf) {
        loader_rx_count = 0;
        return 0;
    }
    int i = (int)(lf - loader_rx_buffer);
    loader_rx_count -= i + 1;
    std::memmove(loader_rx_buffer, loader_rx_buffer + i + 1, (size_t)loader_rx_count);
    loader_rx_skipping = 0;
    return 1;
}

int loader_read_line(int sock, char* buf, int size, int timeout_ms)
{
    // The limit holds for the whole line, whatever arrives meanwhile: a peer that keeps
    // sending without ever ending a line cannot hold the reader.
    // Every call waits at least once, so that bytes already waiting are taken even when the
    // limit is 0 or has passed by then.
    long long deadline = monotonic_ms() + (timeout_ms > 0 ? timeout_ms : 0);
    int waits = 0;
    int wait_failures = 0;
    for (;;) {
        if (loader_rx_skipping) skip_rest_of_long_line();
        if (!loader_rx_skipping) {
            if (take_line(buf, size)) return 1;
            if (loader_rx_count == LOADER_RX_SIZE) {
                // A line that cannot complete in the buffer: hand out its start, as any
                // over-long line is cut, and drop the rest of it as it arrives.
                int n = LOADER_RX_SIZE < size - 1 ? LOADER_RX_SIZE : size - 1;
                std::memcpy(buf, loader_rx_buffer, (size_t)n);
                buf[n] = 0;
                loader_rx_count = 0;
                loader_rx_skipping = 1;
                return 1;
            }
        }
        long long left = deadline - monotonic_ms();
        if (left < 0) left = 0;
        if (left == 0 && waits++ > 0) return 0;
        int w = net_wait_readable(sock, (int)left);
        if (w == 0) return 0;
        if (w < 0 && ++wait_failures >= 12) return 0;
        int r = net_recv(sock, loader_rx_buffer + loader_rx_count, LOADER_RX_SIZE - loader_rx_count);
        if (r <= 0) return 0;
        loader_rx_count += r;
    }
}

void loader_drain(int sock)
{
    // Bounded, so that a peer sending without pause cannot keep the drain going.
    unsigned char chunk[256];
    for (int n = 0; n < LOADER_DRAIN_MAX / (int)sizeof chunk && net_wait_readable(sock, 0) == 1; ++n) {
        int r = net_recv(sock, chunk, sizeof chunk);
        if (r <= 0) break;
        // The end of an over-long line went with the drained bytes: what comes next is a new line.
        if (loader_rx_skipping && std::memchr(chunk, '\n', (size_t)r)) loader_rx_skipping = 0;
    }
}

int loader_send(const char* cmd)
{
    if (loader_sock < 0) return 0;
    log_echo("Sending command: %s", cmd);
    loader_drain(loader_sock);
    int len = (int)std::strlen(cmd);
    int r = net_send(loader_sock, cmd, len);
    if (r == len) return 1;
    log_echo("  error sending, len=%d, r=%d\n", len, r);
    return 0;
}

int loader_send_comment(const char* program)
{
    char line[128];
    std::snprintf(line, sizeof line, "comment: Quibexkit " QUIBEX_SUITE_VERSION " - %s (%s)\n", host_system_name(),
                  program);
    return loader_send(line);
}

int loader_read_ok(void)
{
    int timeout = ok_timeout_override;
    ok_timeout_override = 0;
    if (timeout <= 0) timeout = LOADER_OK_WAIT_MS;
    if (loader_sock < 0) return 0;
    char line[1024];
    if (!loader_read_line(loader_sock, line, sizeof line, timeout)) return 0;
    return std::strcmp(line, "Ok") == 0;
}

void loader_set_ok_timeout(int ms) { ok_timeout_override = ms; }

int loader_version_at_least(int major, int minor)
{
    return loader_major > major || (loader_major == major && loader_minor >= minor);
}

const char* loader_version_text(void)
{
    static char text[32];
    std::snprintf(text, sizeof text, "%d.%02d", loader_major, loader_minor);
    return text;
}

static void put_le16(unsigned char* p, unsigned v)
{
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
}

static void put_le32(unsigned char* p, unsigned v)
{
    put_le16(p, v);
    put_le16(p + 2, v >> 16);
}

void loader_record_header(unsigned char out[LOADER_RECORD_HEADER], unsigned len, int tool,
                          unsigned sec, unsigned usec)
{
    out[0] = 0xFC;
    out[1] = 0xA9;
    put_le16(out + 2, len);
    out[4] = (unsigned char)tool;
    out[5] = out[6] = out[7] = 0;
    put_le32(out + 8, sec);
    put_le32(out + 12, usec);
}

static void drop_link(void)
{
    net_close(loader_sock);
    loader_sock = -1;
}

void loader_upload_log(void)
{
    // The serial monitor's console threads append while the main thread uploads.
    log_lock();
    int waiting = log_count;
    log_unlock();
    if (waiting == 0) return;
    if (!loader_open()) return;
    log_lock();
    char line[32];
    int len = std::snprintf(line, sizeof line, "log:%d\n", log_count);
    if (net_send(loader_sock, line, len) < len) {
        drop_link();
        log_unlock();
        return;
    }
    for (int i = 0; i < log_count; ++i) {
        const log_entry& e = log_entries[i];
        unsigned text_len = (unsigned)std::strlen(e.text);
        unsigned char header[LOADER_RECORD_HEADER];
        loader_record_header(header, text_len, tool_id, e.sec, e.usec);
        int r = net_send(loader_sock, header, LOADER_RECORD_HEADER);
        if (r < LOADER_RECORD_HEADER) {
            std::fprintf(tool_message_stream(), "send %d but r=%d\n", LOADER_RECORD_HEADER, r);
            std::fflush(tool_message_stream());
            drop_link();
            log_unlock();
            return;
        }
        r = net_send(loader_sock, e.text, (int)text_len + 1);
        if (r < (int)text_len + 1) {
            std::fprintf(tool_message_stream(), "send %d but r=%d\n", (int)text_len + 1, r);
            std::fflush(tool_message_stream());
            drop_link();
            log_unlock();
            return;
        }
    }
    log_clear_locked();
    log_unlock();
}

void loader_upload_log_and_close(void)
{
    loader_upload_log();
    if (loader_sock >= 0) {
        net_close(loader_sock);
        loader_sock = -1;
    }
}

void loader_close(void)
{
    if (loader_sock < 0) return;
    log_printf("Disconnect");
    loader_upload_log();
    platform_sleep_ms(10);
    if (loader_sock >= 0) {
        loader_drain(loader_sock);
        net_shutdown(loader_sock);
        net_close(loader_sock);
        loader_sock = -1;
    }
    loader_upload_log();
}
