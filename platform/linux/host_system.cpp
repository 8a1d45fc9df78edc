// Linux names itself, its paths and its serial ports: a tty node is both the port's name and
// the path it is opened by.
#include "../host_system.h"

#include "../os_error.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

const char* host_system_name(void) { return "LINUX"; }

char host_dir_separator(void) { return '/'; }

const char* host_executable_suffix(void) { return ""; }

int host_is_serial_port_name(const char* text) { return std::strncmp(text, "/dev/tty", 8) == 0; }

int host_devices_reachable(char* why, unsigned size)
{
    (void)why;
    (void)size;
    return 1;
}

// The folder of the running program: the package's tools folder, where the rules are shipped.
static void program_folder(char* out, size_t size)
{
    ssize_t n = readlink("/proc/self/exe", out, size - 1);
    if (n <= 0) n = 0;
    out[n] = 0;
    char* slash = std::strrchr(out, '/');
    if (slash && slash != out) *slash = 0;
    else std::snprintf(out, size, "%s", "<the package's tools folder>");
}

int host_open_advice(unsigned code, const char* path, char* text, unsigned size)
{
    if (code != OS_ERROR_ACCESS_DENIED || size == 0) return 0;
    char tools[4096];
    program_folder(tools, sizeof tools);
    std::snprintf(text, size,
                  "Permission denied opening %s: this user may not use the board's device nodes.\n"
                  "  Install the udev rules shipped beside this program, then unplug and replug the board:\n"
                  "    sudo cp \"%s/60-quibex-boards.rules\" /etc/udev/rules.d/\n"
                  "    sudo udevadm control --reload-rules && sudo udevadm trigger\n",
                  path, tools);
    return 1;
}

int host_port_device_path(const char* name, char* path, unsigned size)
{
    if (size == 0) return 0;
    size_t len = strnlen(name, size - 1);
    std::memcpy(path, name, len);
    path[len] = 0;
    return 0;
}

#include "../posix/path_style.h"

int host_paths_are_windows(void) { return 0; }
