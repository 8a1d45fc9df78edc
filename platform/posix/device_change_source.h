// Inside the POSIX platform: where the notification windows get their device-change
// notifications. Each device backend supplies its own source (the simulated PC's host, or the
// kernel's udev monitor); tests may put a source of their own in its place.
#pragma once

struct device_change {
    int event;        // DBT_DEVICEARRIVAL 0x8000, DBT_DEVICEREMOVECOMPLETE 0x8004, DBT_DEVNODES_CHANGED 0x0007
    int devtype;      // DBT_DEVTYP_DEVICEINTERFACE 5 for arrivals and removals, 0 otherwise
    char guid[40];    // interface class GUID text "{xxxxxxxx-...}", or empty
    char name[260];   // device interface path, or empty
};

struct device_change_source {
    // Subscribes: a file descriptor that is readable while notifications wait; -1 when there is
    // nothing to subscribe to (then no notifications ever arrive).
    int (*open)(void);
    // Reads one waiting notification: 1 when one was read, 0 when none waits, -1 when the
    // subscription ended.
    int (*read)(int fd, device_change* out);
    void (*close)(int fd);
};

// The device backend's own source.
const device_change_source* device_change_default_source(void);

// Used by the calling thread from now on and by every thread that creates its first window
// later; null puts the backend's own source back.
void device_change_set_source(const device_change_source* source);
