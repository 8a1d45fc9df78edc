// Parsers of the Loader's "key<separator>value" reply lines.
#include "loader_link.h"

#include <cstring>

// The text after key and its one-character separator, or null when line does not carry key
// followed by at least one more character.
static const char* value_after(const char* line, const char* key)
{
    size_t n = std::strlen(key);
    if (std::strncmp(line, key, n) != 0 || line[n] == 0) return nullptr;
    return line + n + 1;
}

static const char* skip_blanks(const char* p)
{
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f') ++p;
    return p;
}

// A decimal number with optional sign; 1 when at least one digit was read.
// A minus sign is accepted for unsigned numbers too, which then wrap, as scanf's %u does.
static int read_decimal(const char* p, unsigned long long* magnitude, int* negative)
{
    p = skip_blanks(p);
    *negative = 0;
    if (*p == '+' || *p == '-') {
        *negative = *p == '-';
        ++p;
    }
    if (*p < '0' || *p > '9') return 0;
    unsigned long long v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (v < 100000000000000000ULL) v = v * 10 + (unsigned)(*p - '0');
    }
    *magnitude = v;
    return 1;
}

int kv_parse_int(const char* line, const char* key, int* out)
{
    const char* p = value_after(line, key);
    unsigned long long v;
    int neg;
    if (!p || !read_decimal(p, &v, &neg)) return 0;
    long long s = neg ? -(long long)v : (long long)v;
    if (s > 2147483647LL) s = 2147483647LL;
    if (s < -2147483647LL - 1) s = -2147483647LL - 1;
    *out = (int)s;
    return 1;
}

int kv_parse_uint(const char* line, const char* key, unsigned* out)
{
    const char* p = value_after(line, key);
    unsigned long long v;
    int neg;
    if (!p || !read_decimal(p, &v, &neg)) return 0;
    if (v > 0xFFFFFFFFULL) v = 0xFFFFFFFFULL;
    *out = neg ? (unsigned)(0u - (unsigned)v) : (unsigned)v;
    return 1;
}

int kv_parse_text(const char* line, const char* prefix, char* out)
{
    size_t n = std::strlen(prefix);
    if (std::strncmp(line, prefix, n) != 0) return 0;
    const char* rest = line + n;
    size_t len = std::strlen(rest);
    if (len > 1023) len = 1023;
    std::memcpy(out, rest, len);
    out[len] = 0;
    return 1;
}
