/*
 * Lets hand_over_file skip a directory the Loader already has: "C:\a\" matches "C:\a", while a
 * lone "/" shrinks to nothing and matches nothing.
 */
#include "post_compile.h"

#include <cstring>

static size_t without_trailing_separator(const char* s)
{
    size_t n = std::strlen(s);
    if (n > 0 && (s[n - 1] == '\\' || s[n - 1] == '/')) --n;
    return n;
}

int same_directory(const char* a, const char* b)
{
    size_t na = without_trailing_separator(a), nb = without_trailing_separator(b);
    return na > 0 && na == nb && std::memcmp(a, b, na) == 0;
}
