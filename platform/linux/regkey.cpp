// Hardware keys of the kernel's devices: PortName is the tty node below a Ports node.
#include "../regkey.h"

#include <cstring>
#include <new>
#include <string>

#include "../os_error.h"
#include "regkey_linux.h"
#include "sysfs_tree.h"

// Holds just the handle, not the path or value. Each query looks the device up again, so a key
// opened before an unplug fails afterwards.
struct reg_key {
    devnode node;
};

reg_key* reg_key_for_node(devnode node) { return new (std::nothrow) reg_key{node}; }

int reg_query_string(reg_key* key, const char* name, char* buffer, unsigned* size)
{
    std::string syspath, value;
    // Each test depends on the one before it: the key must exist before its node is read, and the
    // path must be filled before the port name is looked up.
    if (!key || std::strcmp(name, "PortName") != 0 || !sysfs_node_syspath(key->node, &syspath) ||
        !sysfs_node_port_name(syspath, &value)) {
        os_set_last_error(2); // ERROR_FILE_NOT_FOUND
        return 0;
    }
    // Sizes include the terminator: "/dev/ttyACM0" has 12 characters and needs 13 bytes. A short
    // buffer gets the needed size back, so the caller can retry.
    if (value.size() + 1 > *size) {
        *size = (unsigned)value.size() + 1;
        os_set_last_error(234); // ERROR_MORE_DATA
        return 0;
    }
    std::memcpy(buffer, value.c_str(), value.size() + 1);
    *size = (unsigned)value.size() + 1;
    return 1;
}

void reg_close_key(reg_key* key) { delete key; }
