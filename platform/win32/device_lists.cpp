// Setup API device lists. The list keeps the SP_DEVINFO_DATA of its current device.
#include "../device_lists.h"

#include <windows.h>
#include <setupapi.h>
#include <cfgmgr32.h>
#include <cstring>
#include <new>
extern "C" {
#include <hidsdi.h>
}

struct device_list {
    HDEVINFO info;
    GUID guid;
    SP_DEVINFO_DATA current;
};

static const GUID usb_device_guid = {0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};
static const GUID disk_guid = {0x53F56307, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
static const GUID ports_guid = {0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

// A node handle given out here names its device for the rest of the run, whichever list showed
// the device. Windows has one handle per device, but some systems (Wine 8) give each list's
// members the slots of a table that are freed with the list and reused for other devices, so
// two lists would give the same number to two devices. The device's handle is the one
// CM_Locate_DevNodeA gives for its instance id; where that fails, the handle of a one-device
// list kept open for the run (at most KEPT of them; past that, the list's own handle).
static const int KEPT = 512;
static struct {
    char id[MAX_DEVICE_ID_LEN];
    DEVINST node;
} kept[KEPT];
static int kept_count;

static DEVINST device_node(HDEVINFO info, SP_DEVINFO_DATA* member)
{
    char id[MAX_DEVICE_ID_LEN];
    if (!SetupDiGetDeviceInstanceIdA(info, member, id, sizeof id, NULL)) return member->DevInst;
    DEVINST node = 0;
    if (CM_Locate_DevNodeA(&node, id, CM_LOCATE_DEVNODE_NORMAL) == CR_SUCCESS) return node;
    for (int i = 0; i < kept_count; ++i)
        if (!lstrcmpiA(kept[i].id, id)) return kept[i].node;
    if (kept_count == KEPT) return member->DevInst;
    HDEVINFO one = SetupDiCreateDeviceInfoList(NULL, NULL);
    if (one == INVALID_HANDLE_VALUE) return member->DevInst;
    SP_DEVINFO_DATA data;
    std::memset(&data, 0, sizeof data);
    data.cbSize = sizeof data;
    if (!SetupDiOpenDeviceInfoA(one, id, NULL, 0, &data)) {
        SetupDiDestroyDeviceInfoList(one);
        return member->DevInst;
    }
    lstrcpynA(kept[kept_count].id, id, MAX_DEVICE_ID_LEN);
    kept[kept_count++].node = data.DevInst;
    return data.DevInst;  // the list stays open for the run
}

static device_list* make(const GUID& guid, DWORD flags)
{
    HDEVINFO info = SetupDiGetClassDevsA(&guid, NULL, NULL, flags);
    if (info == INVALID_HANDLE_VALUE) return nullptr;
    device_list* list = new (std::nothrow) device_list;
    if (!list) {
        SetupDiDestroyDeviceInfoList(info);
        return nullptr;
    }
    list->info = info;
    list->guid = guid;
    std::memset(&list->current, 0, sizeof list->current);
    list->current.cbSize = sizeof(SP_DEVINFO_DATA);
    return list;
}

device_list* device_interfaces_present(int iface_class)
{
    GUID guid;
    switch (iface_class) {
    case DEVICE_IFACE_USB_DEVICE: guid = usb_device_guid; break;
    case DEVICE_IFACE_HID: HidD_GetHidGuid(&guid); break;
    case DEVICE_IFACE_DISK: guid = disk_guid; break;
    default: SetLastError(ERROR_INVALID_PARAMETER); return nullptr;
    }
    return make(guid, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
}

device_list* devices_present(int setup_class)
{
    if (setup_class != DEVICE_SETUP_PORTS) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return make(ports_guid, DIGCF_PRESENT);
}

void device_list_close(device_list* list)
{
    if (!list) return;
    SetupDiDestroyDeviceInfoList(list->info);
    delete list;
}

static int member(device_list* list, int index, SP_DEVICE_INTERFACE_DATA* data)
{
    std::memset(data, 0, sizeof *data);
    data->cbSize = sizeof(SP_DEVICE_INTERFACE_DATA);
    return SetupDiEnumDeviceInterfaces(list->info, NULL, &list->guid, (DWORD)index, data) ? 1 : 0;
}

int device_list_interface(device_list* list, int index)
{
    SP_DEVICE_INTERFACE_DATA data;
    return member(list, index, &data);
}

int device_interface_detail_size(device_list* list, int index, unsigned* size)
{
    SP_DEVICE_INTERFACE_DATA data;
    if (!member(list, index, &data)) return 0;
    DWORD need = 0;
    SetupDiGetDeviceInterfaceDetailA(list->info, &data, NULL, 0, &need, NULL);
    if (need == 0) return 0;
    *size = need;
    return 1;
}

int device_interface_detail(device_list* list, int index, void* buffer, unsigned size,
                            const char** path, devnode* node, platform_guid* setup_class)
{
    SP_DEVICE_INTERFACE_DATA data;
    if (!member(list, index, &data)) return 0;
    if (!buffer || size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memset(buffer, 0, size);
    SP_DEVICE_INTERFACE_DETAIL_DATA_A* detail = (SP_DEVICE_INTERFACE_DETAIL_DATA_A*)buffer;
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    SP_DEVINFO_DATA info;
    std::memset(&info, 0, sizeof info);
    info.cbSize = sizeof(SP_DEVINFO_DATA);
    if (!SetupDiGetDeviceInterfaceDetailA(list->info, &data, detail, size, NULL, &info)) return 0;
    list->current = info;
    *path = detail->DevicePath;
    *node = device_node(list->info, &list->current);
    if (setup_class) std::memcpy(setup_class, &info.ClassGuid, sizeof *setup_class);
    return 1;
}

int device_list_device(device_list* list, int index, devnode* node)
{
    SP_DEVINFO_DATA info;
    std::memset(&info, 0, sizeof info);
    info.cbSize = sizeof(SP_DEVINFO_DATA);
    if (!SetupDiEnumDeviceInfo(list->info, (DWORD)index, &info)) return 0;
    list->current = info;
    *node = device_node(list->info, &list->current);
    return 1;
}

int device_property(device_list* list, unsigned property, char* buffer, unsigned size)
{
    return SetupDiGetDeviceRegistryPropertyA(list->info, &list->current, property, NULL, (BYTE*)buffer, size, NULL) ? 1 : 0;
}

reg_key* device_open_hardware_key(device_list* list)
{
    HKEY k = SetupDiOpenDevRegKey(list->info, &list->current, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_QUERY_VALUE);
    return k == INVALID_HANDLE_VALUE ? nullptr : (reg_key*)k;
}
