// The configuration manager's device tree. The property and hardware-key entry points are
// looked up at run time in cfgmgr32; the walk and the id reads are linked.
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

int devtree_parent(devnode node, devnode* parent)
{
    DEVINST out = 0;
    if (CM_Get_Parent(&out, node, 0) != CR_SUCCESS) return 0;
    *parent = out;
    return 1;
}

int devtree_child(devnode node, devnode* child)
{
    DEVINST out = 0;
    if (CM_Get_Child(&out, node, 0) != CR_SUCCESS) return 0;
    *child = out;
    return 1;
}

int devtree_sibling(devnode node, devnode* sibling)
{
    DEVINST out = 0;
    if (CM_Get_Sibling(&out, node, 0) != CR_SUCCESS) return 0;
    *sibling = out;
    return 1;
}

int devtree_device_id(devnode node, char* buffer, unsigned size)
{
    return CM_Get_Device_IDA(node, buffer, size, 0) == CR_SUCCESS;
}

int devtree_device_id_ex(devnode node, char* buffer, unsigned size)
{
    return CM_Get_Device_ID_ExA(node, buffer, size, 0, NULL) == CR_SUCCESS;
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

int devtree_request_eject(devnode node)
{
    return CM_Request_Device_EjectA(node, NULL, NULL, 0, 0) == CR_SUCCESS;
}
