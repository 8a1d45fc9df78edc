/*
 * Returns a malloc'd copy without the outer quotes, or the caller's own pointer when there is
 * nothing to strip, a bare "" included.
 */
#include "unquote_arg.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

char* unquote_arg(char* text, const char* out_of_memory_text)
{
    if (!text) return nullptr;
    size_t n = std::strlen(text);
    if (n < 3 || text[0] != '"' || text[n - 1] != '"') return text;
    char* copy = (char*)std::malloc(n - 1);
    if (!copy) {
        std::fputs(out_of_memory_text, stderr);
        return nullptr;
    }
    std::memcpy(copy, text + 1, n - 2);
    copy[n - 2] = 0;
    return copy;
}
