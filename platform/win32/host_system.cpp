// Windows names itself, its paths and its COM ports. Plain text rules, no system call: the
// simulated PC, a Windows PC, builds this same file.
#include "../host_system.h"

#include <cstring>

const char* host_system_name(void) { return "WINDOWS"; }

char host_dir_separator(void) { return '\\'; }

const char* host_executable_suffix(void) { return ".exe"; }

int host_is_serial_port_name(const char* text) { return std::strncmp(text, "COM", 3) == 0; }

int host_open_advice(unsigned code, const char* path, char* text, unsigned size)
{
    (void)code;
    (void)path;
    (void)text;
    (void)size;
    return 0;
}

int host_port_device_path(const char* name, char* path, unsigned size)
{
    if (size == 0) return 0;
    static const char device_namespace[] = "\\\\.\\";
    size_t len = 0;
    int translated = host_is_serial_port_name(name);
    if (translated)
        for (const char* p = device_namespace; *p && len + 1 < size; ++p) path[len++] = *p;
    for (const char* p = name; *p && len + 1 < size; ++p) path[len++] = *p;
    path[len] = 0;
    return translated;
}
