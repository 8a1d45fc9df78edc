#include "sim_settings.h"

#include <cstdlib>
#include <cstring>

int sim_hidden(const char* word)
{
    const char* list = std::getenv("QUIBEX_SIM_HIDE");
    if (!list) return 0;
    size_t n = std::strlen(word);
    for (const char* p = list; *p;) {
        const char* end = std::strchr(p, ',');
        size_t len = end ? size_t(end - p) : std::strlen(p);
        if (len == n && std::strncmp(p, word, n) == 0) return 1;
        if (!end) break;
        p = end + 1;
    }
    return 0;
}
