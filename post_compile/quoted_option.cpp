#include "post_compile.h"

#include <cstring>

// Appends one byte while space is left (one byte stays for the terminator).
static void put(char* buf, size_t size, size_t& len, char c)
{
    if (len + 1 < size) {
        buf[len++] = c;
        buf[len] = 0;
    }
}

void append_quoted_option(char* buf, size_t size, const char* name, const char* value)
{
    if (size == 0) return;
    size_t len = std::strlen(buf);
    put(buf, size, len, '"');
    for (const char* p = name; *p; ++p) put(buf, size, len, *p);
    for (const char* p = value;;) {
        size_t slashes = 0;
        while (*p == '\\') ++slashes, ++p;
        if (*p == 0) {
            // Doubled so that the closing quote stays a quote.
            for (size_t i = 0; i < 2 * slashes; ++i) put(buf, size, len, '\\');
            break;
        }
        if (*p == '"') {
            for (size_t i = 0; i < 2 * slashes + 1; ++i) put(buf, size, len, '\\');
        } else {
            for (size_t i = 0; i < slashes; ++i) put(buf, size, len, '\\');
        }
        put(buf, size, len, *p++);
    }
    put(buf, size, len, '"');
}
