// platform/device_lists.h - the setup API's lists of present devices (setupapi).
// A list is an HDEVINFO. Members are addressed by index; the backend keeps, per list, the
// SP_DEVINFO_DATA of the member last fetched by device_interface_detail or device_list_device
// (its "current device"), which the property and key reads below act on.
#pragma once

#include "devtree.h"
#include "guid.h"
#include "regkey.h"

struct device_list; // opaque; an HDEVINFO with its current device

// Device interface classes.
enum {
    DEVICE_IFACE_USB_DEVICE = 1, // {A5DCBF10-6530-11D2-901F-00C04FB951ED}, GUID_DEVINTERFACE_USB_DEVICE
    DEVICE_IFACE_HID = 2,        // HidD_GetHidGuid
    DEVICE_IFACE_DISK = 3,       // {53F56307-B6BF-11D0-94F2-00A0C91EFB8B}, GUID_DEVINTERFACE_DISK
};
// Device setup classes.
enum {
    DEVICE_SETUP_PORTS = 1, // {4D36E978-E325-11CE-BFC1-08002BE10318}, the Ports class
};

// SetupDiGetClassDevsA (class GUID, NULL, NULL, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE):
// the present interfaces of a DEVICE_IFACE_ class. Null on failure (INVALID_HANDLE_VALUE).
device_list* device_interfaces_present(int iface_class);
// SetupDiGetClassDevsA (class GUID, NULL, NULL, DIGCF_PRESENT): the present devices of a
// DEVICE_SETUP_ class (devices, not interfaces). Null on failure.
device_list* devices_present(int setup_class);
// SetupDiDestroyDeviceInfoList.
void device_list_close(device_list* list);

// SetupDiEnumDeviceInterfaces (list, NULL, class GUID, index, &data with cbSize 28 on Win32):
// 1 while the list has an interface member at index, 0 when there is none further.
int device_list_interface(device_list* list, int index);

// SetupDiGetDeviceInterfaceDetailA (list, &member index, NULL, 0, &size, NULL): the size in
// bytes of the member's detail record (SP_DEVICE_INTERFACE_DETAIL_DATA_A). 1 when a size was
// reported.
int device_interface_detail_size(device_list* list, int index, unsigned* size);

// SetupDiGetDeviceInterfaceDetailA (list, &member index, buffer, size, NULL, &devinfo):
// fetches the detail into buffer (size bytes, zeroed here, with its cbSize set) together with
// its SP_DEVINFO_DATA (cbSize as the system needs), which becomes the list's current device.
// On success, *path points at DevicePath inside buffer, *node is the device's node handle (the
// same for the device in every list of the run: CM_Locate_DevNodeA of its instance id, else a
// handle kept for the run; DevInst where neither can be had), and *setup_class
// (when not null) is ClassGuid. 1 on success.
int device_interface_detail(device_list* list, int index, void* buffer, unsigned size,
                            const char** path, devnode* node, platform_guid* setup_class);

// SetupDiEnumDeviceInfo (list, index, &devinfo with cbSize 28): the device at index becomes
// the current device and *node its node handle (as above). 1 while there is one, 0 when there
// is none further.
int device_list_device(device_list* list, int index, devnode* node);

// Properties read by SetupDiGetDeviceRegistryPropertyA.
enum {
    DEVICE_PROP_HARDWAREID = 0x01,           // SPDRP_HARDWAREID: a list of zero-terminated texts
    DEVICE_PROP_LOCATION_INFORMATION = 0x0D, // SPDRP_LOCATION_INFORMATION: one text
};
// SetupDiGetDeviceRegistryPropertyA (list, &current device, property, NULL, buffer, size,
// NULL). 1 on success.
int device_property(device_list* list, unsigned property, char* buffer, unsigned size);

// SetupDiOpenDevRegKey (list, &current device, DICS_FLAG_GLOBAL, 0, DIREG_DEV,
// KEY_QUERY_VALUE): the current device's hardware key. Null on failure.
reg_key* device_open_hardware_key(device_list* list);
