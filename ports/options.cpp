// The options of quibex_ports: looked for anywhere in the command line, the program's own
// path included, in a fixed order so that "-L" wins over "-J2".
#include "ports.h"

#include "../runtime/run_log.h"

#include <cstdio>
#include <cstring>

int ports_read_options(const char* command_line)
{
    if (!command_line) return 0;
    if (std::strstr(command_line, "-v")) {
        log_verbose = 1;
        std::puts("quibex_ports, verbose mode");
        std::fflush(stdout);
    }
    if (std::strstr(command_line, "-L")) {
        json_dialect = 0;
        return 1;
    }
    if (std::strstr(command_line, "-J2")) json_dialect = 2;
    return 0;
}
