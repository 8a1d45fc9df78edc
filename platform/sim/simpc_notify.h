// Inside the simulated platform: device-change notifications from the simulated PC's host,
// read by the notification window and its drain. Implemented by the host client.
#pragma once

#include "../posix/device_change_source.h"

// Subscribes to the host's notifications: a file descriptor that is readable while
// notifications wait; -1 when no host is reachable (then no notifications ever arrive).
int simpc_notify_open(void);
// Reads one waiting notification: 1 when one was read, 0 when none waits, -1 when the host
// connection ended.
int simpc_notify_read(int fd, device_change* out);
void simpc_notify_close(int fd);
