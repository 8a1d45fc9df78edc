// Device-change notifications from the kernel: a udev monitor on netlink. The "udev" group
// carries events after udevd has run its rules (nodes have their permissions); without udevd
// (containers) libudev disables that group silently, and only the "kernel" group carries them.
// Each event becomes one notification: a USB device's arrival or removal with its interface
// path, a hidraw's or a disk's likewise in their classes, and anything else of the watched
// subsystems a node change. The descriptor is readable only while events wait: nothing polls.
#include "../posix/device_change_source.h"

#include <libudev.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "sysfs_tree.h"

namespace {

enum { DBT_ARRIVAL = 0x8000, DBT_REMOVE_COMPLETE = 0x8004, DBT_NODES_CHANGED = 0x0007, DEVTYP_INTERFACE = 5 };

struct subscription {
    udev* u;
    udev_monitor* monitor;
};
std::mutex lock;
// Never destroyed: a thread's subscription lives until the process ends, as its windows do.
std::map<int, subscription>& subscriptions = *new std::map<int, subscription>;

bool udevd_runs() { return access("/run/udev/control", F_OK) == 0; }

int monitor_open(void)
{
    udev* u = udev_new();
    if (!u) return -1;
    udev_monitor* m = udev_monitor_new_from_netlink(u, udevd_runs() ? "udev" : "kernel");
    if (!m) {
        udev_unref(u);
        return -1;
    }
    for (const char* s : {"usb", "tty", "hidraw", "block"}) udev_monitor_filter_add_match_subsystem_devtype(m, s, nullptr);
    int fd = udev_monitor_get_fd(m);
    if (udev_monitor_enable_receiving(m) < 0 || fd < 0) {
        udev_monitor_unref(m);
        udev_unref(u);
        return -1;
    }
    std::lock_guard<std::mutex> hold(lock);
    subscriptions[fd] = subscription{u, m};
    return fd;
}

void fill(device_change* out, int event, int devtype, const char* guid, const std::string& name)
{
    *out = device_change();
    out->event = event;
    out->devtype = devtype;
    std::snprintf(out->guid, sizeof out->guid, "%s", guid);
    std::snprintf(out->name, sizeof out->name, "%s", name.c_str());
}

// 1 when the event maps to a notification.
int translate(udev_device* d, device_change* out)
{
    const char* action = udev_device_get_action(d);
    const char* syspath = udev_device_get_syspath(d);
    const char* subsystem = udev_device_get_subsystem(d);
    const char* devtype = udev_device_get_devtype(d);
    const char* devnode = udev_device_get_devnode(d);
    if (!action || !syspath || !subsystem) return 0;
    bool add = std::strcmp(action, "add") == 0, remove = std::strcmp(action, "remove") == 0;
    int event = add ? DBT_ARRIVAL : DBT_REMOVE_COMPLETE;
    bool usb_device = std::strcmp(subsystem, "usb") == 0 && devtype && std::strcmp(devtype, "usb_device") == 0;
    if ((add || remove) && usb_device) {
        fill(out, event, DEVTYP_INTERFACE, SYSFS_GUID_USB_DEVICE_IFACE,
             sysfs_usb_device_path(syspath, udev_device_get_property_value(d, "PRODUCT")));
        return 1;
    }
    if ((add || remove) && devnode && std::strcmp(subsystem, "hidraw") == 0) {
        fill(out, event, DEVTYP_INTERFACE, SYSFS_GUID_HID_IFACE, devnode);
        return 1;
    }
    if ((add || remove) && devnode && std::strcmp(subsystem, "block") == 0 && devtype &&
        std::strcmp(devtype, "disk") == 0) {
        fill(out, event, DEVTYP_INTERFACE, SYSFS_GUID_DISK_IFACE, devnode);
        return 1;
    }
    fill(out, DBT_NODES_CHANGED, 0, "", "");
    return 1;
}

int monitor_read(int fd, device_change* out)
{
    udev_monitor* m;
    {
        std::lock_guard<std::mutex> hold(lock);
        auto it = subscriptions.find(fd);
        if (it == subscriptions.end()) return -1;
        m = it->second.monitor;
    }
    // Messages the filter drops or that do not parse come back as no device: read on while
    // the socket has more, a bounded number of times.
    for (int tries = 0; tries < 64; tries++) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 0) != 1) return 0;
        if (p.revents & POLLNVAL) return -1;
        if (p.revents & POLLERR) {
            // The socket's queue overflowed (ENOBUFS, a burst of events): some were lost. A
            // receive takes the error off the socket and a rescan stands for what was lost; an
            // error that stays is the end of the subscription, not a reason to spin.
            udev_device* lost = udev_monitor_receive_device(m);
            if (lost) udev_device_unref(lost);
            if (poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLNVAL))) return -1;
            fill(out, DBT_NODES_CHANGED, 0, "", "");
            return 1;
        }
        udev_device* d = udev_monitor_receive_device(m);
        if (!d) continue;
        int mapped = translate(d, out);
        udev_device_unref(d);
        if (mapped) return 1;
    }
    return 0;
}

void monitor_close(int fd)
{
    std::lock_guard<std::mutex> hold(lock);
    auto it = subscriptions.find(fd);
    if (it == subscriptions.end()) return;
    udev_monitor_unref(it->second.monitor); // closes fd
    udev_unref(it->second.u);
    subscriptions.erase(it);
}

} // namespace

const device_change_source* device_change_default_source(void)
{
    static const device_change_source kernel = {monitor_open, monitor_read, monitor_close};
    return &kernel;
}
