// Windows's devices can always be read: a machine without boards gives empty lists.
#include "../host_system.h"

int host_devices_reachable(char* why, unsigned size)
{
    (void)why;
    (void)size;
    return 1;
}
