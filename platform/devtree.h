// platform/devtree.h - the device tree of the configuration manager (cfgmgr32).
// Nodes are device-instance handles (DEVINST): plain 32-bit numbers, valid while the device
// is present. The properties and the hardware key are reached through entry points that are
// looked up at run time; devtree_bind reports which were found and the shared code calls only
// those.
#pragma once

#include "regkey.h"

typedef unsigned devnode;

// What devtree_bind found. Each flag is 1 when found, 0 when missing.
struct devtree_binding {
    int cfgmgr32_loaded;    // LoadLibraryA("cfgmgr32")
    int get_property_found; // GetProcAddress("CM_Get_DevNode_Registry_PropertyW")
    int open_key_found;     // GetProcAddress("CM_Open_DevNode_Key")
    int ntdll_loaded;       // LoadLibraryA("ntdll")
    int nt_query_key_found; // GetProcAddress("NtQueryKey"); only looked up, never called
};

// LoadLibraryA("cfgmgr32") + GetProcAddress of the two property entry points, then
// LoadLibraryA("ntdll") + GetProcAddress("NtQueryKey"). The libraries are never released.
// Without a loaded library its entry points stay missing.
void devtree_bind(devtree_binding* found);

// CM_Get_Parent / CM_Get_Child / CM_Get_Sibling (result, node, 0).
// 1 and the node found; 0 when there is no such node (a non-zero CONFIGRET, or a success that
// left the answer unwritten).
int devtree_parent(devnode node, devnode* parent);
int devtree_child(devnode node, devnode* child);
int devtree_sibling(devnode node, devnode* sibling);

// CM_Get_Device_IDA (node, buffer, size, 0): the device instance id. 1 on CR_SUCCESS with a
// text written; the buffer always ends in a zero.
int devtree_device_id(devnode node, char* buffer, unsigned size);
// CM_Get_Device_ID_ExA (node, buffer, size, 0, NULL = the local machine), as above.
int devtree_device_id_ex(devnode node, char* buffer, unsigned size);

// Properties read by CM_Get_DevNode_Registry_PropertyW.
enum {
    DEVTREE_PROP_CLASSGUID = 0x09, // CM_DRP_CLASSGUID: the setup class as a wide GUID text
    DEVTREE_PROP_ADDRESS = 0x1D,   // CM_DRP_ADDRESS: the bus address, 4 bytes
};

// The bound CM_Get_DevNode_Registry_PropertyW (node, property, NULL, buffer, length, 0).
// *length is the buffer's size in bytes on entry and the bytes written on return. Returns the
// CONFIGRET: 0 (CR_SUCCESS) on success, another value on failure (the dump prints it). Wide
// texts come as 16-bit units (UTF-16, zero-terminated). Only called when bound.
long devtree_get_property(devnode node, unsigned property, void* buffer, unsigned* length);

// The bound CM_Open_DevNode_Key (node, KEY_QUERY_VALUE, 0, RegDisposition_OpenExisting, &key,
// CM_REGISTRY_HARDWARE): the node's hardware key. Returns the CONFIGRET (0 on success, then
// *key is open and is closed with reg_close_key). Only called when bound.
long devtree_open_hardware_key(devnode node, reg_key** key);

// CM_Request_Device_EjectA (node, NULL, NULL, 0, 0), looked up in cfgmgr32, else setupapi, at
// its first use: safe removal. 1 on CR_SUCCESS, 0 when refused, vetoed or not found.
int devtree_request_eject(devnode node);
