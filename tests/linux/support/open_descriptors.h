// The number of descriptors the process holds, for tests that a call closes what it opened.
#pragma once

#include <dirent.h>

inline int open_descriptors()
{
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return -1;
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
    return n - 1; // the listing's own
}
