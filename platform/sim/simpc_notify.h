// Inside the simulated platform: device-change notifications from the simulated PC's host,
// read by the notification window and its drain. Implemented by the host client.
#pragma once

struct simpc_notification {
    int event;        // DBT_DEVICEARRIVAL 0x8000, DBT_DEVICEREMOVECOMPLETE 0x8004, DBT_DEVNODES_CHANGED 0x0007
    int devtype;      // DBT_DEVTYP_DEVICEINTERFACE 5 for arrivals and removals, 0 otherwise
    char guid[40];    // interface class GUID text "{xxxxxxxx-...}", or empty
    char name[260];   // device interface path, or empty
};

// Subscribes to the host's notifications: a file descriptor that is readable while
// notifications wait; -1 when no host is reachable (then no notifications ever arrive).
int simpc_notify_open(void);
// Reads one waiting notification: 1 when one was read, 0 when none waits, -1 when the host
// connection ended.
int simpc_notify_read(int fd, simpc_notification* out);
void simpc_notify_close(int fd);
