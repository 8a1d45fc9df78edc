// Hardware keys of the simulated PC: value reads go to the host.
#include "../regkey.h"

#include <cstring>

#include "../os_error.h"
#include "regkey_sim.h"
#include "simpc_host.h"

// A key holds just its node number, so each read names the node to the host again and closing only
// frees the local object.
struct reg_key {
    devnode node;
};

reg_key* reg_key_for_node(devnode node) { return new reg_key{node}; }

int reg_query_string(reg_key* key, const char* name, char* buffer, unsigned* size)
{
    simpc_reply r;
    if (!simpc_request({"regvalue", std::to_string(key->node), name}, r) || !r.ok || r.words.empty()) {
        os_set_last_error(2);
        return 0;
    }
    const std::string& v = r.words[0];
    // Sizes include the terminator: "COM3" needs 5, so a size of 4 fails, with 5 written back for
    // a second try.
    if (v.size() + 1 > *size) {
        *size = (unsigned)v.size() + 1;
        os_set_last_error(234); // ERROR_MORE_DATA
        return 0;
    }
    std::memcpy(buffer, v.c_str(), v.size() + 1);
    *size = (unsigned)v.size() + 1;
    return 1;
}

void reg_close_key(reg_key* key) { delete key; }
