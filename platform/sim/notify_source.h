// Inside the simulated platform: where the notification windows get their device-change
// notifications. Normally the simulated PC's host (simpc_notify.h); tests may put a source of
// their own in its place.
#pragma once

#include "simpc_notify.h"

struct sim_notify_source {
    int (*open)(void);                               // as simpc_notify_open
    int (*read)(int fd, simpc_notification* out);    // as simpc_notify_read
    void (*close)(int fd);                           // as simpc_notify_close
};

// Used by the calling thread from now on and by every thread that creates its first window
// later; null puts the host back.
void sim_notify_set_source(const sim_notify_source* source);
