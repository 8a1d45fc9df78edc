/*
 * Decides whether an entry point is hidden, looking first in the environment list and then in the
 * host's. A match in the environment saves the request, and without a host that list alone counts.
 */
#include "sim_settings.h"
#include "simpc_host.h"
#include "../posix/entry_points.h"

#include <string>

#include <cstdlib>
#include <cstring>

static int listed(const char* list, const char* word);

int sim_hidden(const char* word)
{
    const char* env = std::getenv("QUIBEX_SIM_HIDE");
    if (env && listed(env, word)) return 1;
    // The world of the simulated PC's host may lack entry points too.
    simpc_reply r;
    if (simpc_request({"hidden"}, r) && r.ok && !r.words.empty() && listed(r.words[0].c_str(), word)) return 1;
    return 0;
}

static int listed(const char* list, const char* word)
{
    // Items must match in full and blanks are not trimmed: in "timer,ntdll" the word "time" is not
    // found, because its length 4 differs from 5.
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

int entry_point_hidden(const char* word) { return sim_hidden(word); }
