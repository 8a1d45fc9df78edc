#include "post_compile.h"

#include <cstring>

// Appends one byte while space is left (one byte stays for the terminator); counts the rest.
static void put(char* buf, size_t size, size_t& len, char c, size_t& lost)
{
    if (len + 1 < size) {
        buf[len++] = c;
        buf[len] = 0;
    } else {
        ++lost;
    }
}

int append_quoted_option(char* buf, size_t size, const char* name, const char* value)
{
    if (size == 0) return 0;
    size_t len = std::strlen(buf);
    size_t lost = 0;
    put(buf, size, len, '"', lost);
    for (const char* p = name; *p; ++p) put(buf, size, len, *p, lost);
    for (const char* p = value;;) {
        size_t slashes = 0;
        while (*p == '\\') ++slashes, ++p;
        if (*p == 0) {
            // Doubled so that the closing quote stays a quote.
            for (size_t i = 0; i < 2 * slashes; ++i) put(buf, size, len, '\\', lost);
            break;
        }
        if (*p == '"') {
            for (size_t i = 0; i < 2 * slashes + 1; ++i) put(buf, size, len, '\\', lost);
        } else {
            for (size_t i = 0; i < slashes; ++i) put(buf, size, len, '\\', lost);
        }
        put(buf, size, len, *p++, lost);
    }
    put(buf, size, len, '"', lost);
    return lost == 0;
}
