// sim/loader/log_records.h - strict decoding of the log records that follow "log:%d".
#pragma once

#include <string>

enum { LOG_RECORD_HEADER = 16, LOG_RECORD_MAX_TEXT = 16366 };

struct log_record {
    unsigned length;  // text bytes, without the zero byte that follows them
    int tool;
    unsigned sec;
    unsigned usec;
};

// The 16-byte header: magic FC A9, length (at most 16366), tool id, three zero bytes, sec,
// usec, all little-endian. Returns "" and fills out when good, else why not.
std::string log_header_fault(const unsigned char header[LOG_RECORD_HEADER], log_record* out);

// The text and the byte after it (length + 1 bytes): no zero inside, a zero at the end.
std::string log_text_fault(const std::string& text_and_zero, unsigned length);

// The count of "log:%d": a plain decimal number, 0 or more. 1 and *count when good.
int log_count_parse(const std::string& text, long* count);
