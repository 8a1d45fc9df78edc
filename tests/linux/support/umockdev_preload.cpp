/*
 * Restarts the process with umockdev's library in LD_PRELOAD and gives it a private network with
 * deep datagram queues. LD_PRELOAD also marks the second run: finding the library's name there,
 * the function returns instead of restarting again.
 */
#include "umockdev_preload.h"

#include "tests/support/private_network.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>

static const char PRELOAD[] = "libumockdev-preload.so.0";

// The sanitizer runtime this binary was linked with, as the loader found it.
static std::string sanitizer_runtime()
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        size_t at = line.find('/');
        if (at == std::string::npos) continue;
        std::string path = line.substr(at);
        if (path.find("/libasan.so") != std::string::npos || path.find("/libtsan.so") != std::string::npos)
            return path;
    }
    return "";
}

void run_under_umockdev_preload(char** argv)
{
    const char* current = std::getenv("LD_PRELOAD");
    if (current && std::strstr(current, "libumockdev-preload")) return;
    std::string list = sanitizer_runtime();
    // Any sanitizer runtime comes first, then umockdev, then what the variable held before, joined
    // by colons. With neither of the others, the list is the library's name alone.
    list += (list.empty() ? "" : ":") + std::string(PRELOAD);
    if (current && *current) list += ":" + std::string(current);
    setenv("LD_PRELOAD", list.c_str(), 1);
#ifdef QUIBEX_TSAN_SUPPRESSIONS
    // umockdev and GLib race inside themselves; only those are silenced.
    std::string tsan = std::getenv("TSAN_OPTIONS") ? std::getenv("TSAN_OPTIONS") : "";
    tsan += std::string(tsan.empty() ? "" : " ") + "suppressions=" QUIBEX_TSAN_SUPPRESSIONS;
    setenv("TSAN_OPTIONS", tsan.c_str(), 1);
#endif
    // On success this does not return; the lines below run only when it failed.
    execv("/proc/self/exe", argv);
    std::perror("re-exec with the umockdev preload");
    std::exit(2);
}

int enter_private_network_for_events(void)
{
    // Without a network of its own the process must not go on, as the write below would change the
    // limit for others.
    if (!enter_private_network()) return 0;
    // Per network namespace.
    std::ofstream qlen("/proc/sys/net/unix/max_dgram_qlen");
    qlen << 1024 << std::endl;
    return 1;
}
