// Parsers of the Loader's "key<separator>value" reply lines.
#include "loader_link.h"

#include <climits>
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

int kv_read_number(const char** pp, long long min, long long max, long long* out)
{
    const char* p = skip_blanks(*pp);
    int negative = 0;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    if (*p < '0' || *p > '9') return 0;
    // The magnitude is checked against the bound of its sign before each digit is taken in.
    unsigned long long limit = !negative ? (unsigned long long)max
                               : min < 0 ? (unsigned long long)-(min + 1) + 1 : 0;
    unsigned long long v = 0;
    int in_range = 1;
    for (; *p >= '0' && *p <= '9'; ++p) {
        unsigned digit = (unsigned)(*p - '0');
        if (v > limit / 10 || (v == limit / 10 && digit > limit % 10)) in_range = 0;
        else if (in_range) v = v * 10 + digit;
    }
    *pp = p;
    if (!in_range) return 0;
    *out = negative ? (long long)(0 - v) : (long long)v;
    return 1;
}

int kv_parse_int(const char* line, const char* key, int* out)
{
    const char* p = value_after(line, key);
    long long v;
    if (!p || !kv_read_number(&p, INT_MIN, INT_MAX, &v)) return 0;
    *out = (int)v;
    return 1;
}

// Negative numbers are out of range too: no wrap-around into a huge count.
int kv_parse_uint(const char* line, const char* key, unsigned* out)
{
    const char* p = value_after(line, key);
    long long v;
    if (!p || !kv_read_number(&p, 0, UINT_MAX, &v)) return 0;
    *out = (unsigned)v;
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
