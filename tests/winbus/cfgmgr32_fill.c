/* A test-only cfgmgr32.dll that answers the device-tree calls a test system leaves as stubs,
 * from what the test bus records in each of its nodes' Enum keys (Device Parameters:
 * QtbusParent, QtbusAddress, QtbusIndex, QtbusPresent; the key itself: ClassGUID). Nodes that
 * have left keep their place and class but are no one's child. Every other export is
 * forwarded to setupapi, where the system's own cfgmgr32 sends them too (cfgmgr32_fill.def).
 * Loaded only by a DLL override for the programs under test. */
#include <windows.h>
#include <setupapi.h>
#include <wchar.h>

#include "qtbus_ioctl.h"

typedef DWORD CONFIGRET_T;
typedef DWORD DEVINST_T;

#define CR_SUCCESS_ 0x00
#define CR_FAILURE_ 0x13
#define CR_INVALID_POINTER_ 0x03
#define CR_NO_SUCH_DEVNODE_ 0x0D
#define CR_BUFFER_SMALL_ 0x1A
#define CR_NO_SUCH_REGISTRY_KEY_ 0x2E
#define CR_NO_SUCH_VALUE_ 0x25
#define CM_DRP_CLASSGUID_ 0x09
#define CM_DRP_ADDRESS_ 0x1D
#define CM_REGISTRY_HARDWARE_ 0

/* setupapi's own entries, which work: the id of a node. */
__declspec(dllimport) CONFIGRET_T WINAPI CM_Get_Device_IDW(DEVINST_T, PWSTR, ULONG, ULONG);
__declspec(dllimport) CONFIGRET_T WINAPI CM_Get_Device_IDA(DEVINST_T, PSTR, ULONG, ULONG);

#define ID_MAX 400
/* A tree of a test bus is small; a longer list of devices is cut here. */
#define DEVICES_MAX 512

typedef struct {
    WCHAR parent[ID_MAX];
    DWORD address, index, present;
} record;

/* A node handle is a slot of the device list it came from and is freed (and reused for
 * another device) with that list. So each node handed out here comes from a list of its own,
 * kept for the process's life: the same device always gets the same, valid handle. */
#define HANDLES_MAX 256
static struct { WCHAR id[ID_MAX]; DEVINST_T node; } handles[HANDLES_MAX];
static int handle_count;
static CRITICAL_SECTION handles_lock;

static int handle_of(const WCHAR* id, DEVINST_T* node)
{
    int found = 0;
    EnterCriticalSection(&handles_lock);
    for (int i = 0; i < handle_count && !found; i++)
        if (!_wcsicmp(handles[i].id, id)) {
            *node = handles[i].node;
            found = 1;
        }
    if (!found && handle_count < HANDLES_MAX) {
        HDEVINFO set = SetupDiCreateDeviceInfoList(NULL, NULL);
        SP_DEVINFO_DATA dev;
        memset(&dev, 0, sizeof dev);
        dev.cbSize = sizeof dev;
        if (set != INVALID_HANDLE_VALUE && SetupDiOpenDeviceInfoW(set, id, NULL, 0, &dev)) {
            wcsncpy(handles[handle_count].id, id, ID_MAX - 1);
            handles[handle_count].node = dev.DevInst;
            handle_count++;
            *node = dev.DevInst;
            found = 1;
        } else if (set != INVALID_HANDLE_VALUE) {
            SetupDiDestroyDeviceInfoList(set);
        }
    }
    LeaveCriticalSection(&handles_lock);
    return found;
}

static int id_of(DEVINST_T node, WCHAR* id)
{
    id[0] = 0;
    return CM_Get_Device_IDW(node, id, ID_MAX, 0) == CR_SUCCESS_ && id[0];
}

static HKEY open_enum(const WCHAR* id, const WCHAR* sub, REGSAM sam)
{
    WCHAR path[ID_MAX + 80];
    _snwprintf(path, ID_MAX + 79, L"System\\CurrentControlSet\\Enum\\%s%s", id, sub);
    path[ID_MAX + 79] = 0;
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, sam, &key) != ERROR_SUCCESS) return NULL;
    return key;
}

/* The bus's record of a node: 1 when the bus has presented it (it may have left since). */
static int read_record(const WCHAR* id, record* r)
{
    HKEY key = open_enum(id, L"\\Device Parameters", KEY_QUERY_VALUE);
    if (!key) return 0;
    DWORD type, size = sizeof r->parent - sizeof(WCHAR);
    memset(r, 0, sizeof *r);
    int ok = RegQueryValueExW(key, L"QtbusParent", NULL, &type, (BYTE*)r->parent, &size) == ERROR_SUCCESS && type == REG_SZ;
    size = sizeof r->address;
    ok = ok && RegQueryValueExW(key, L"QtbusAddress", NULL, &type, (BYTE*)&r->address, &size) == ERROR_SUCCESS;
    size = sizeof r->index;
    ok = ok && RegQueryValueExW(key, L"QtbusIndex", NULL, &type, (BYTE*)&r->index, &size) == ERROR_SUCCESS;
    size = sizeof r->present;
    if (RegQueryValueExW(key, L"QtbusPresent", NULL, &type, (BYTE*)&r->present, &size) != ERROR_SUCCESS) r->present = 1;
    RegCloseKey(key);
    return ok;
}

/* Among the bus's nodes whose parent is parent_id, the one of least index above after. */
static CONFIGRET_T next_child(const WCHAR* parent_id, long after, DEVINST_T* out)
{
    HDEVINFO set = SetupDiGetClassDevsW(NULL, NULL, NULL, DIGCF_ALLCLASSES | DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) return CR_FAILURE_;
    SP_DEVINFO_DATA dev;
    long best = -1;
    WCHAR found[ID_MAX] = {0};
    for (DWORD i = 0; i < DEVICES_MAX; i++) {
        memset(&dev, 0, sizeof dev);
        dev.cbSize = sizeof dev;
        if (!SetupDiEnumDeviceInfo(set, i, &dev)) break;
        WCHAR id[ID_MAX];
        record r;
        if (!SetupDiGetDeviceInstanceIdW(set, &dev, id, ID_MAX, NULL) || !read_record(id, &r)) continue;
        if (!r.present || _wcsicmp(r.parent, parent_id) != 0 || (long)r.index <= after) continue;
        if (best < 0 || (long)r.index < best) {
            best = (long)r.index;
            wcscpy(found, id);
        }
    }
    SetupDiDestroyDeviceInfoList(set);
    if (best < 0) return CR_NO_SUCH_DEVNODE_;
    return handle_of(found, out) ? CR_SUCCESS_ : CR_FAILURE_;
}

/* The system's HID driver puts one collection node below each HID node of the bus, named
 * HID\<the node's id without its USB\>; the bus never sees it, so it is linked by its name. */
static int collection_of(const WCHAR* id, WCHAR* out)
{
    if (_wcsnicmp(id, L"USB\\", 4) != 0) return 0;
    _snwprintf(out, ID_MAX - 1, L"HID\\%s", id + 4);
    out[ID_MAX - 1] = 0;
    return 1;
}

static int owner_of_collection(const WCHAR* id, WCHAR* out)
{
    record r;
    if (_wcsnicmp(id, L"HID\\", 4) != 0) return 0;
    _snwprintf(out, ID_MAX - 1, L"USB\\%s", id + 4);
    out[ID_MAX - 1] = 0;
    return read_record(out, &r);
}

CONFIGRET_T WINAPI fill_get_parent(DEVINST_T* parent, DEVINST_T node, ULONG flags)
{
    (void)flags;
    WCHAR id[ID_MAX];
    record r;
    if (!parent) return CR_INVALID_POINTER_;
    if (!id_of(node, id)) return CR_NO_SUCH_DEVNODE_;
    WCHAR owner[ID_MAX];
    if (owner_of_collection(id, owner)) return handle_of(owner, parent) ? CR_SUCCESS_ : CR_NO_SUCH_DEVNODE_;
    if (!read_record(id, &r) || !r.parent[0]) return CR_NO_SUCH_DEVNODE_;
    return handle_of(r.parent, parent) ? CR_SUCCESS_ : CR_NO_SUCH_DEVNODE_;
}

CONFIGRET_T WINAPI fill_get_child(DEVINST_T* child, DEVINST_T node, ULONG flags)
{
    (void)flags;
    WCHAR id[ID_MAX];
    if (!child) return CR_INVALID_POINTER_;
    if (!id_of(node, id)) return CR_NO_SUCH_DEVNODE_;
    CONFIGRET_T r = next_child(id, -1, child);
    WCHAR collection[ID_MAX];
    record rec;
    if (r == CR_NO_SUCH_DEVNODE_ && read_record(id, &rec) && collection_of(id, collection) && handle_of(collection, child))
        return CR_SUCCESS_;
    return r;
}

CONFIGRET_T WINAPI fill_get_sibling(DEVINST_T* sibling, DEVINST_T node, ULONG flags)
{
    (void)flags;
    WCHAR id[ID_MAX];
    record r;
    if (!sibling) return CR_INVALID_POINTER_;
    if (!id_of(node, id) || !read_record(id, &r) || !r.parent[0]) return CR_NO_SUCH_DEVNODE_;
    return next_child(r.parent, (long)r.index, sibling);
}

typedef CONFIGRET_T(WINAPI* property_fn)(DEVINST_T, ULONG, PULONG, PVOID, PULONG, ULONG);

CONFIGRET_T WINAPI fill_get_property_w(DEVINST_T node, ULONG property, PULONG type, PVOID buffer, PULONG length, ULONG flags)
{
    WCHAR id[ID_MAX];
    record r;
    if (!length) return CR_INVALID_POINTER_;
    if ((property != CM_DRP_CLASSGUID_ && property != CM_DRP_ADDRESS_) || !id_of(node, id) || !read_record(id, &r)) {
        property_fn system = (property_fn)(void*)GetProcAddress(GetModuleHandleA("setupapi"), "CM_Get_DevNode_Registry_PropertyW");
        return system ? system(node, property, type, buffer, length, flags) : CR_FAILURE_;
    }
    if (property == CM_DRP_ADDRESS_) {
        if (type) *type = REG_DWORD;
        if (*length < sizeof(DWORD)) {
            *length = sizeof(DWORD);
            return CR_BUFFER_SMALL_;
        }
        memcpy(buffer, &r.address, sizeof(DWORD));
        *length = sizeof(DWORD);
        return CR_SUCCESS_;
    }
    HKEY key = open_enum(id, L"", KEY_QUERY_VALUE);
    if (!key) return CR_NO_SUCH_VALUE_;
    WCHAR text[64] = {0};
    DWORD kind, size = sizeof text - sizeof(WCHAR);
    LONG got = RegQueryValueExW(key, L"ClassGUID", NULL, &kind, (BYTE*)text, &size);
    RegCloseKey(key);
    if (got != ERROR_SUCCESS || kind != REG_SZ) return CR_NO_SUCH_VALUE_;
    DWORD need = (DWORD)(wcslen(text) + 1) * sizeof(WCHAR);
    if (type) *type = REG_SZ;
    if (*length < need || !buffer) {
        *length = need;
        return CR_BUFFER_SMALL_;
    }
    memcpy(buffer, text, need);
    *length = need;
    return CR_SUCCESS_;
}

typedef CONFIGRET_T(WINAPI* open_key_fn)(DEVINST_T, REGSAM, ULONG, DWORD, PHKEY, ULONG);

CONFIGRET_T WINAPI fill_open_key(DEVINST_T node, REGSAM sam, ULONG profile, DWORD disposition, PHKEY key, ULONG flags)
{
    WCHAR id[ID_MAX];
    record r;
    if (!key) return CR_INVALID_POINTER_;
    if (flags != CM_REGISTRY_HARDWARE_ || !id_of(node, id) || !read_record(id, &r)) {
        open_key_fn system = (open_key_fn)(void*)GetProcAddress(GetModuleHandleA("setupapi"), "CM_Open_DevNode_Key");
        return system ? system(node, sam, profile, disposition, key, flags) : CR_FAILURE_;
    }
    HKEY k = open_enum(id, L"\\Device Parameters", sam);
    if (!k) return CR_NO_SUCH_REGISTRY_KEY_;
    *key = k;
    return CR_SUCCESS_;
}

/* Any device the device manager knows, by its instance id. */
CONFIGRET_T WINAPI fill_locate_w(DEVINST_T* node, PWSTR id, ULONG flags)
{
    (void)flags;
    if (!node) return CR_INVALID_POINTER_;
    if (!id || !id[0]) return CR_NO_SUCH_DEVNODE_;
    return handle_of(id, node) ? CR_SUCCESS_ : CR_NO_SUCH_DEVNODE_;
}

CONFIGRET_T WINAPI fill_locate_a(DEVINST_T* node, PSTR id, ULONG flags)
{
    WCHAR wide[ID_MAX];
    if (!id) return fill_locate_w(node, NULL, flags);
    if (!MultiByteToWideChar(CP_ACP, 0, id, -1, wide, ID_MAX)) return CR_NO_SUCH_DEVNODE_;
    return fill_locate_w(node, wide, flags);
}

CONFIGRET_T WINAPI fill_device_id_ex_a(DEVINST_T node, PSTR buffer, ULONG length, ULONG flags, HANDLE machine)
{
    (void)machine;
    return CM_Get_Device_IDA(node, buffer, length, flags);
}

/* An eject of a bus node sends its board off the bus, as a safe removal would. */
CONFIGRET_T WINAPI fill_eject_a(DEVINST_T node, PVOID veto_type, LPSTR veto_name, ULONG name_length, ULONG flags)
{
    (void)veto_type, (void)veto_name, (void)name_length, (void)flags;
    WCHAR id[ID_MAX];
    record r;
    if (!id_of(node, id) || !read_record(id, &r)) return CR_FAILURE_;
    static const GUID bus_guid = QTBUS_GUID_INIT;
    HDEVINFO set = SetupDiGetClassDevsW(&bus_guid, NULL, NULL, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return CR_FAILURE_;
    SP_DEVICE_INTERFACE_DATA iface;
    memset(&iface, 0, sizeof iface);
    iface.cbSize = sizeof iface;
    union { SP_DEVICE_INTERFACE_DETAIL_DATA_W d; char bytes[1024]; } detail;
    detail.d.cbSize = sizeof detail.d;
    HANDLE bus = INVALID_HANDLE_VALUE;
    if (SetupDiEnumDeviceInterfaces(set, NULL, &bus_guid, 0, &iface) &&
        SetupDiGetDeviceInterfaceDetailW(set, &iface, &detail.d, sizeof detail, NULL, NULL))
        bus = CreateFileW(detail.d.DevicePath, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
    SetupDiDestroyDeviceInfoList(set);
    if (bus == INVALID_HANDLE_VALUE) return CR_FAILURE_;
    DWORD got;
    BOOL ok = DeviceIoControl(bus, IOCTL_QTBUS_EJECT, &r.index, sizeof r.index, NULL, 0, &got, NULL);
    CloseHandle(bus);
    return ok ? CR_SUCCESS_ : CR_FAILURE_;
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    (void)instance, (void)reserved;
    if (reason == DLL_PROCESS_ATTACH) InitializeCriticalSection(&handles_lock);
    return TRUE;
}
