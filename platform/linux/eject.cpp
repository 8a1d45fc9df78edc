// The disk personality's eject: what a desktop session allows, udisks2's power-off of the
// board's drive (run without a shell, bounded in time). Without udisks2, or when it refuses,
// the eject fails as a vetoed one does on Windows, and the shared code takes that path.
#include "../devtree.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <libudev.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "sysfs_tree.h"

extern char** environ;

enum { EJECT_WAIT_MS = 10000, EJECT_POLL_MS = 20 };

// The whole-disk block node of the USB device at or above syspath, or empty.
static std::string disk_node_of(const char* syspath)
{
    std::string node;
    udev* u = udev_new();
    if (!u) return node;
    udev_device* d = udev_device_new_from_syspath(u, syspath);
    udev_device* usb = nullptr;
    if (d) {
        const char* type = udev_device_get_devtype(d);
        usb = type && std::string(type) == "usb_device" ? d
                                                       : udev_device_get_parent_with_subsystem_devtype(d, "usb", "usb_device");
    }
    udev_enumerate* e = usb ? udev_enumerate_new(u) : nullptr;
    if (e && udev_enumerate_add_match_parent(e, usb) == 0 && udev_enumerate_add_match_subsystem(e, "block") == 0 &&
        udev_enumerate_add_match_property(e, "DEVTYPE", "disk") == 0 && udev_enumerate_scan_devices(e) == 0) {
        udev_list_entry* entry = udev_enumerate_get_list_entry(e);
        for (; entry && node.empty(); entry = udev_list_entry_get_next(entry)) {
            udev_device* disk = udev_device_new_from_syspath(u, udev_list_entry_get_name(entry));
            const char* devnode = disk ? udev_device_get_devnode(disk) : nullptr;
            if (devnode) node = devnode;
            if (disk) udev_device_unref(disk);
        }
    }
    if (e) udev_enumerate_unref(e);
    if (d) udev_device_unref(d);
    udev_unref(u);
    return node;
}

// Runs the power-off and waits for it at most EJECT_WAIT_MS; 1 when it exited with 0.
static int power_off(const std::string& disk)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd ? O_WRONLY : O_RDONLY, 0);
    char* argv[] = {const_cast<char*>("udisksctl"), const_cast<char*>("power-off"), const_cast<char*>("-b"),
                    const_cast<char*>(disk.c_str()), const_cast<char*>("--no-user-interaction"), nullptr};
    pid_t pid;
    int spawned = posix_spawnp(&pid, "udisksctl", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return 0; // no udisks2 here
    int status = 0;
    for (int waited = 0; waited < EJECT_WAIT_MS; waited += EJECT_POLL_MS) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (r < 0 && errno != EINTR) return 0;
        timespec pause{0, EJECT_POLL_MS * 1000000L};
        nanosleep(&pause, nullptr);
    }
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return 0;
}

int devtree_request_eject(devnode node)
{
    std::string syspath;
    if (!sysfs_node_syspath(node, &syspath)) return 0;
    std::string disk = disk_node_of(syspath.c_str());
    return disk.empty() ? 0 : power_off(disk);
}
