/*
 * Decodes the fixed header of a log record and checks its text and the batch count, keeping no
 * state. The header must be accepted first, because its length says how many text bytes to read
 * and check.
 */
#include "log_records.h"

#include <cstdio>
#include <cstring>

// Low byte first: 2E 01 gives 0x012E, or 302.
static unsigned le16(const unsigned char* p) { return (unsigned)p[0] | (unsigned)p[1] << 8; }
static unsigned le32(const unsigned char* p) { return le16(p) | le16(p + 2) << 16; }

// out is written only after all checks pass.
std::string log_header_fault(const unsigned char h[LOG_RECORD_HEADER], log_record* out)
{
    char why[64];
    if (h[0] != 0xFC || h[1] != 0xA9) {
        std::snprintf(why, sizeof why, "bad magic %02X %02X", h[0], h[1]);
        return why;
    }
    unsigned length = le16(h + 2);
    if (length > LOG_RECORD_MAX_TEXT) {
        std::snprintf(why, sizeof why, "length %u over %d", length, LOG_RECORD_MAX_TEXT);
        return why;
    }
    if (h[5] || h[6] || h[7]) {
        std::snprintf(why, sizeof why, "bytes 5-7 not zero: %02X %02X %02X", h[5], h[6], h[7]);
        return why;
    }
    out->length = length;
    out->tool = h[4];
    out->sec = le32(h + 8);
    out->usec = le32(h + 12);
    return "";
}

std::string log_text_fault(const std::string& text_and_zero, unsigned length)
{
    // Must come first, since the next test indexes the byte at length.
    if (text_and_zero.size() != length + 1u) return "short record";
    if (text_and_zero[length] != 0) {
        char why[64];
        std::snprintf(why, sizeof why, "byte after the text is %02X, not zero",
                      (unsigned char)text_and_zero[length]);
        return why;
    }
    if (std::memchr(text_and_zero.data(), 0, length)) return "zero byte inside the text";
    return "";
}

int log_count_parse(const std::string& text, long* count)
{
    // Nine digits reach at most 999999999, which fits a 32-bit long, so the sum below cannot
    // overflow.
    if (text.empty() || text.size() > 9) return 0;
    long n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        n = n * 10 + (c - '0');
    }
    *count = n;
    return 1;
}
