// The configuration manager's device tree. The property and hardware-key entry points are
// looked up at run time in cfgmgr32, the eject request at its first use; the walk and the id
// reads are imported from cfgmgr32.
#include "../devtree.h"

#include <windows.h>
#include <cfgmgr32.h>

typedef CONFIGRET(WINAPI* get_property_fn)(DEVINST, ULONG, PULONG, PVOID, PULONG, ULONG);
typedef CONFIGRET(WINAPI* open_key_fn)(DEVINST, REGSAM, ULONG, REGDISPOSITION, PHKEY, ULONG);

static get_property_fn get_property;
static open_key_fn open_key;

void devtree_bind(devtree_binding* found)
{
    *found = devtree_binding{};
    HMODULE cfg = LoadLibraryA("cfgmgr32");
    if (cfg) {
        found->cfgmgr32_loaded = 1;
        get_property = (get_property_fn)(void*)GetProcAddress(cfg, "CM_Get_DevNode_Registry_PropertyW");
        open_key = (open_key_fn)(void*)GetProcAddress(cfg, "CM_Open_DevNode_Key");
        found->get_property_found = get_property != nullptr;
        found->open_key_found = open_key != nullptr;
    }
    HMODULE nt = LoadLibraryA("ntdll");
    if (nt) {
        found->ntdll_loaded = 1;
        found->nt_query_key_found = GetProcAddress(nt, "NtQueryKey") != nullptr;
    }
}

// The answer starts as the node itself, which no real parent, child or sibling is: a call that
// claims success without writing its answer (a stub) reports no such node.
static int relative(CONFIGRET (WINAPI* get)(PDEVINST, DEVINST, ULONG), devnode node, devnode* found)
{
    DEVINST out = node;
    if (get(&out, node, 0) != CR_SUCCESS || out == node) return 0;
    *found = out;
    return 1;
}

int devtree_parent(devnode node, devnode* parent) { return relative(CM_Get_Parent, node, parent); }
int devtree_child(devnode node, devnode* child) { return relative(CM_Get_Child, node, child); }
int devtree_sibling(devnode node, devnode* sibling) { return relative(CM_Get_Sibling, node, sibling); }

// An id read that claims success with nothing written reports failure; the text always ends.
static int id_read(CONFIGRET r, char* buffer, unsigned size)
{
    if (size == 0) return 0;
    buffer[size - 1] = 0;
    return r == CR_SUCCESS && buffer[0] != 0;
}

int devtree_device_id(devnode node, char* buffer, unsigned size)
{
    if (size) buffer[0] = 0;
    return id_read(CM_Get_Device_IDA(node, buffer, size, 0), buffer, size);
}

int devtree_device_id_ex(devnode node, char* buffer, unsigned size)
{
    if (size) buffer[0] = 0;
    return id_read(CM_Get_Device_ID_ExA(node, buffer, size, 0, NULL), buffer, size);
}

long devtree_get_property(devnode node, unsigned property, void* buffer, unsigned* length)
{
    if (!get_property) return CR_CALL_NOT_IMPLEMENTED;
    ULONG len = *length;
    CONFIGRET r = get_property(node, property, NULL, buffer, &len, 0);
    *length = len;
    return (long)r;
}

long devtree_open_hardware_key(devnode node, reg_key** key)
{
    if (!open_key) return CR_CALL_NOT_IMPLEMENTED;
    HKEY k = NULL;
    CONFIGRET r = open_key(node, KEY_QUERY_VALUE, 0, RegDisposition_OpenExisting, &k, CM_REGISTRY_HARDWARE);
    if (r == CR_SUCCESS) *key = (reg_key*)k;
    return (long)r;
}

// Looked up at first use: Windows documents it in cfgmgr32, but some systems (Wine 8) only
// have it in setupapi, and an import of it from cfgmgr32 would keep the program from loading.
typedef CONFIGRET(WINAPI* eject_fn)(DEVINST, PPNP_VETO_TYPE, LPSTR, ULONG, ULONG);

static eject_fn find_eject()
{
    static const char* const dlls[] = {"cfgmgr32", "setupapi"};
    for (const char* dll : dlls) {
        HMODULE m = LoadLibraryA(dll);
        if (!m) continue;
        eject_fn f = (eject_fn)(void*)GetProcAddress(m, "CM_Request_Device_EjectA");
        if (f) return f;
    }
    return nullptr;
}

int devtree_request_eject(devnode node)
{
    static eject_fn eject = find_eject();
    return eject && eject(node, NULL, NULL, 0, 0) == CR_SUCCESS;
}
