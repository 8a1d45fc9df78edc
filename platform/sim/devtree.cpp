// The device tree of the simulated PC, read from its host. Without a host every node query
// fails, as on a machine without the device.
#include "../devtree.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../os_error.h"
#include "../posix/devtree_results.h"
#include "regkey_sim.h"
#include "sim_settings.h"
#include "simpc_host.h"

// Turns device-tree calls into text requests to the host and converts the reply's words into
// numbers, strings or keys. Nodes travel as decimal text and no tree is held here, so a node means
// only what the host makes of it. The navigation and id calls return 1 or 0, while the property
// and key calls return 0 for success or an error code. An opened key is a local object that the
// caller releases with reg_close_key.
void devtree_bind(devtree_binding* found)
{
    found->cfgmgr32_loaded = !sim_hidden("cfgmgr32");
    // An entry point counts as found only when its library is loaded, so hiding "cfgmgr32" alone
    // clears all three cfgmgr32 fields.
    found->get_property_found = found->cfgmgr32_loaded && !sim_hidden("get_property");
    found->open_key_found = found->cfgmgr32_loaded && !sim_hidden("open_key");
    found->ntdll_loaded = !sim_hidden("ntdll");
    found->nt_query_key_found = found->ntdll_loaded && !sim_hidden("nt_query_key");
}

static int relative(const char* op, devnode node, devnode* out)
{
    simpc_reply r;
    if (!simpc_request({op, std::to_string(node)}, r) || !r.ok || r.words.empty()) return 0;
    *out = (devnode)std::strtoul(r.words[0].c_str(), nullptr, 10);
    return 1;
}

int devtree_parent(devnode node, devnode* parent) { return relative("parent", node, parent); }
int devtree_child(devnode node, devnode* child) { return relative("child", node, child); }
int devtree_sibling(devnode node, devnode* sibling) { return relative("sibling", node, sibling); }

int devtree_device_id(devnode node, char* buffer, unsigned size)
{
    simpc_reply r;
    if (!simpc_request({"devid", std::to_string(node)}, r) || !r.ok || r.words.empty()) return 0;
    // The terminator counts: an id of 10 characters needs a size of 11. A smaller buffer fails
    // before anything is written.
    if (r.words[0].size() + 1 > size) return 0;
    std::memcpy(buffer, r.words[0].c_str(), r.words[0].size() + 1);
    return 1;
}

int devtree_device_id_ex(devnode node, char* buffer, unsigned size)
{
    return devtree_device_id(node, buffer, size);
}

long devtree_get_property(devnode node, unsigned property, void* buffer, unsigned* length)
{
    const char* name = property == DEVTREE_PROP_CLASSGUID ? "classguid"
                       : property == DEVTREE_PROP_ADDRESS ? "address" : nullptr;
    if (!name) return CR_FAILURE;
    simpc_reply r;
    if (!simpc_request({"prop", std::to_string(node), name}, r)) return CR_NO_SUCH_DEVNODE;
    // An err reply passes on the host's own number; without one, or with an ok reply that has no
    // words, the result is CR_FAILURE.
    if (!r.ok || r.words.empty()) return r.error ? (long)r.error : CR_FAILURE;
    if (property == DEVTREE_PROP_ADDRESS) {
        if (*length < 4) return CR_BUFFER_SMALL;
        unsigned v = (unsigned)std::strtoul(r.words[0].c_str(), nullptr, 10);
        std::memcpy(buffer, &v, 4);
        *length = 4;
        return 0;
    }
    const std::string& text = r.words[0];
    return devtree_wide_text(text, buffer, length);
}

long devtree_open_hardware_key(devnode node, reg_key** key)
{
    simpc_reply r;
    if (!simpc_request({"openkey", std::to_string(node)}, r)) return CR_NO_SUCH_DEVNODE;
    // The key is made only after the host agrees, so on failure *key keeps its old value and there
    // is nothing to close.
    if (!r.ok) return r.error ? (long)r.error : CR_FAILURE;
    *key = reg_key_for_node(node);
    return 0;
}

int devtree_request_eject(devnode node)
{
    simpc_reply r;
    return simpc_request({"eject", std::to_string(node)}, r) && r.ok;
}
