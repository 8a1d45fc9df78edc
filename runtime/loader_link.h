// runtime/loader_link.h - the client side of the TCP link to the Quibex Loader.
#pragma once

enum {
    LOADER_RX_SIZE = 4096,
    LOADER_GREETING_WAIT_MS = 5500,
    LOADER_OK_WAIT_MS = 6500,
    LOADER_RECORD_HEADER = 16,
    LOADER_SEND_LIMIT_MS = 5000,  // longest a send waits for a Loader to take bytes
    LOADER_DRAIN_MAX = 65536,  // most bytes one drain discards
};

extern const int loader_ports[3];  // candidate ports, in the order tried

extern int loader_sock;             // -1 when not connected
extern int loader_major, loader_minor;
extern unsigned char loader_rx_buffer[LOADER_RX_SIZE];
extern int loader_rx_count;

int loader_open(void);
int loader_read_line(int sock, char* buf, int size, int timeout_ms);
void loader_drain(int sock);
int loader_send(const char* cmd);
// Sends "comment: Quibexkit <version> - <system> (<program>)\n", the system named as the host names it.
int loader_send_comment(const char* program);
int loader_read_ok(void);
void loader_set_ok_timeout(int ms);
int loader_version_at_least(int major, int minor);
const char* loader_version_text(void);

// A decimal number with optional blanks and sign at *p, within [min, max]; *p moves past it.
// 0 when no digit follows or the number lies outside the range.
int kv_read_number(const char** p, long long min, long long max, long long* out);

int kv_parse_int(const char* line, const char* key, int* out);
int kv_parse_uint(const char* line, const char* key, unsigned* out);
int kv_parse_text(const char* line, const char* prefix, char* out);  // out: 1024 bytes

void loader_upload_log(void);
void loader_upload_log_and_close(void);
void loader_close(void);

// The 16-byte header of one log record, as sent.
void loader_record_header(unsigned char out[LOADER_RECORD_HEADER], unsigned len, int tool,
                          unsigned sec, unsigned usec);
