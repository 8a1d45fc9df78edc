// The simulated PC is a Windows PC: it names itself, its paths and its COM ports as Windows
// does. Its devices exist only while its host answers.
#include "../win32/host_system.cpp"

#include "../posix/path_style.h"
#include "simpc_host.h"
#include "simpc_wire.h"

#include <cstdio>

int host_devices_reachable(char* why, unsigned size)
{
    simpc_reply reply;
    if (simpc_request({"hidden"}, reply)) return 1;
    std::snprintf(why, size,
                  "No simulated PC answers at %s: start its host (simpc serve) or set QUIBEX_SIM to its socket.\n",
                  simpc_socket_path().c_str());
    return 0;
}

int host_paths_are_windows(void) { return 1; }
