/* The test bus's installer and control program, run inside a test's Wine prefix:
 *   qtbusctl install FOLDER         installs the bus from FOLDER (qtbus.sys, qtbus.inf)
 *   qtbusctl fill-gaps FOLDER PROGRAM...  the tree-call gap-filler (FOLDER\cfgmgr32.dll) in
 *                                   place of the system's cfgmgr32, for those programs only
 *   qtbusctl plug SOCKET [hub] [pid=0x0483] [ver=0x0280] [serial=N] [com=N] [code=N]
 *   qtbusctl unplug SOCKET          the board (a hub: with everything on it) leaves
 *   qtbusctl reboot SOCKET / run SOCKET   the board goes to its bootloader / runs again
 *   qtbusctl send SOCKET HEX        the board sends these bytes on its serial channel
 *   qtbusctl received SOCKET        the bytes the board received since the last ask, in hex
 *   qtbusctl events                 what the bus saw (bauds, feature reports, reboots, ...)
 *   qtbusctl wait SOCKET app|bootloader|absent|ready [MS]   (ready: on the bus, every node
 *                                   started and every HID node's collection reading; then a
 *                                   devnode change is broadcast, see nodes_changed)
 * Sockets are hub-port paths as on the simulated PC: "3", or "1.3" for port 3 of a hub on 1.
 * Exit status 0 on success, 1 with a reason on standard error. */
#include <windows.h>
#include <setupapi.h>
#include <newdev.h>
#include <dbt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "qtbus_ioctl.h"

static const GUID control_guid = QTBUS_GUID_INIT;
static const WCHAR CLASS_USB[] = L"{36FC9E60-C465-11CF-8056-444553540000}";
static const WCHAR CLASS_PORTS[] = L"{4D36E978-E325-11CE-BFC1-08002BE10318}";
static const WCHAR CLASS_HID[] = L"{745A17A0-74D3-11D0-B6FE-00A0C90F57DA}";
static const WCHAR CONTROLLER[] = L"PCI\\VEN_1B73&DEV_1100&SUBSYS_00000000&REV_10\\3&11583659&0&A0";
static const WCHAR ROOT_HUB[] = L"USB\\ROOT_HUB30\\4&2B7A1C3D&0&0";

/* Windows broadcasts a devnode change to every top-level window whenever one of a board's nodes
 * is configured, so a program that scanned between the board's USB node and its COM or HID
 * node hears of the later one. Wine broadcasts when the bus's relations change, not when a node
 * starts, so a program that scanned early would wait for ever: the bus's control program makes
 * up the last broadcast once the whole board is ready. Sent, not posted, as Windows does. */
static void nodes_changed(void)
{
    DWORD_PTR result;
    SendMessageTimeoutW(HWND_BROADCAST, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0, SMTO_ABORTIFHUNG,
                        5000, &result);
}

static int fail(const char* why)
{
    fprintf(stderr, "qtbusctl: %s (error %lu)\n", why, (unsigned long)GetLastError());
    return 1;
}

static HANDLE open_bus(int wait_ms)
{
    for (int waited = 0;; waited += 100) {
        HDEVINFO set = SetupDiGetClassDevsW(&control_guid, NULL, NULL, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
        if (set != INVALID_HANDLE_VALUE) {
            SP_DEVICE_INTERFACE_DATA iface = {sizeof iface};
            union { SP_DEVICE_INTERFACE_DETAIL_DATA_W d; char bytes[1024]; } detail;
            detail.d.cbSize = sizeof detail.d;
            HANDLE h = INVALID_HANDLE_VALUE;
            if (SetupDiEnumDeviceInterfaces(set, NULL, &control_guid, 0, &iface) &&
                SetupDiGetDeviceInterfaceDetailW(set, &iface, &detail.d, sizeof detail, NULL, NULL))
                h = CreateFileW(detail.d.DevicePath, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
            SetupDiDestroyDeviceInfoList(set);
            if (h != INVALID_HANDLE_VALUE) return h;
        }
        if (waited >= wait_ms) return INVALID_HANDLE_VALUE;
        Sleep(100);
    }
}

static int request(HANDLE bus, DWORD code, const void* in, DWORD in_len, void* out, DWORD out_len, DWORD* got)
{
    DWORD n = 0;
    BOOL ok = DeviceIoControl(bus, code, (void*)in, in_len, out, out_len, &n, NULL);
    if (got) *got = n;
    return ok ? 1 : 0;
}

/* The socket path "a" or "a.b" as a group number; 0 is the bus's own controller and hub. */
static int group_of(const char* socket, int* port, int* hub_port)
{
    int a = 0, b = 0;
    char extra;
    int n = sscanf(socket, "%d.%d%c", &a, &b, &extra);
    if (n == 1 && a >= 1 && a <= 15) {
        *port = a;
        *hub_port = 0;
        return a;
    }
    if (n == 2 && a >= 1 && a <= 15 && b >= 1 && b <= 15) {
        *port = b;
        *hub_port = a;
        return a * 16 + b;
    }
    return -1;
}

static void hub_id(int group, WCHAR* out, size_t size)
{
    _snwprintf(out, size, L"USB\\VID_1A40&PID_0101\\6&%x&0&%d", 0x51A0 + group, group);
    out[size - 1] = 0;
}

static int add(HANDLE bus, qtbus_node* n)
{
    ULONG index = 0;
    DWORD got;
    if (!request(bus, IOCTL_QTBUS_ADD, n, sizeof *n, &index, sizeof index, &got)) return -1;
    return (int)index;
}

static int plug_group(HANDLE bus, int group, int persona, DWORD code)
{
    qtbus_group g = {(ULONG)group, (ULONG)persona};
    return request(bus, code, &g, sizeof g, NULL, 0, NULL);
}

static void set_node(qtbus_node* n, int group, int persona, int kind, int address, const WCHAR* parent)
{
    memset(n, 0, sizeof *n);
    n->group = (ULONG)group;
    n->persona = (ULONG)persona;
    n->kind = (ULONG)kind;
    n->address = (ULONG)address;
    wcsncpy(n->parent, parent, QTBUS_TEXT - 1);
}

static int install(const char* folder)
{
    char inf[MAX_PATH], sys[MAX_PATH], drivers[MAX_PATH];
    snprintf(inf, sizeof inf, "%s\\qtbus.inf", folder);
    snprintf(sys, sizeof sys, "%s\\qtbus.sys", folder);
    GetSystemDirectoryA(drivers, sizeof drivers);
    strncat(drivers, "\\drivers\\qtbus.sys", sizeof drivers - strlen(drivers) - 1);
    if (!CopyFileA(sys, drivers, FALSE)) return fail("copying qtbus.sys");

    static const GUID system_class = {0x4D36E97D, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
    HDEVINFO set = SetupDiCreateDeviceInfoList(&system_class, NULL);
    if (set == INVALID_HANDLE_VALUE) return fail("SetupDiCreateDeviceInfoList");
    SP_DEVINFO_DATA dev = {sizeof dev};
    if (!SetupDiCreateDeviceInfoW(set, L"root\\qtbus\\0", &system_class, NULL, NULL, 0, &dev))
        return fail("SetupDiCreateDeviceInfo");
    static const WCHAR hwid[] = L"root\\qtbus\0";
    if (!SetupDiSetDeviceRegistryPropertyW(set, &dev, SPDRP_HARDWAREID, (const BYTE*)hwid, sizeof hwid))
        return fail("SPDRP_HARDWAREID");
    if (!SetupDiCallClassInstaller(DIF_REGISTERDEVICE, set, &dev)) return fail("DIF_REGISTERDEVICE");
    WCHAR root[QTBUS_TEXT];
    if (!SetupDiGetDeviceInstanceIdW(set, &dev, root, QTBUS_TEXT, NULL)) return fail("instance id");
    /* The bus's own node is the anchor of every location: class System, address 0. */
    WCHAR path[400];
    _snwprintf(path, 399, L"System\\CurrentControlSet\\Enum\\%s\\Device Parameters", root);
    path[399] = 0;
    HKEY key;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, NULL, 0, KEY_ALL_ACCESS, NULL, &key, NULL) != ERROR_SUCCESS)
        return fail("anchor record");
    DWORD zero = 0;
    RegSetValueExW(key, L"QtbusParent", 0, REG_SZ, (const BYTE*)L"", sizeof(WCHAR));
    RegSetValueExW(key, L"QtbusAddress", 0, REG_DWORD, (const BYTE*)&zero, sizeof zero);
    RegSetValueExW(key, L"QtbusIndex", 0, REG_DWORD, (const BYTE*)&zero, sizeof zero);
    RegCloseKey(key);
    SetupDiDestroyDeviceInfoList(set);

    WCHAR winf[MAX_PATH];
    MultiByteToWideChar(CP_ACP, 0, inf, -1, winf, MAX_PATH);
    WCHAR full[MAX_PATH];
    GetFullPathNameW(winf, MAX_PATH, full, NULL);
    /* Now and then the device manager does not start the bus after the first install (seen
     * under load); installing the driver again starts it. */
    HANDLE bus = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 3 && bus == INVALID_HANDLE_VALUE; attempt++) {
        BOOL reboot = FALSE;
        if (!UpdateDriverForPlugAndPlayDevicesW(NULL, L"root\\qtbus", full, INSTALLFLAG_FORCE, &reboot))
            return fail("UpdateDriverForPlugAndPlayDevices");
        bus = open_bus(20000);
    }
    if (bus == INVALID_HANDLE_VALUE) return fail("the bus did not start");

    /* The host controller and its root hub, always there. */
    qtbus_node n;
    set_node(&n, 0, QTBUS_APP, QTBUS_PLAIN, 0x140000, root);
    wcscpy(n.device_id, L"PCI\\VEN_1B73&DEV_1100&SUBSYS_00000000&REV_10");
    wcscpy(n.instance, L"3&11583659&0&A0");
    wcscpy(n.hardware_ids, L"PCI\\VEN_1B73&DEV_1100&SUBSYS_00000000&REV_10|PCI\\VEN_1B73&DEV_1100");
    wcscpy(n.class_guid, CLASS_USB);
    if (add(bus, &n) < 0) return fail("adding the controller");
    set_node(&n, 0, QTBUS_APP, QTBUS_PLAIN, 0, CONTROLLER);
    wcscpy(n.device_id, L"USB\\ROOT_HUB30");
    wcscpy(n.instance, L"4&2B7A1C3D&0&0");
    wcscpy(n.hardware_ids, L"USB\\ROOT_HUB30&VID1B73&PID1100&REV0010|USB\\ROOT_HUB30");
    wcscpy(n.class_guid, CLASS_USB);
    if (add(bus, &n) < 0) return fail("adding the root hub");
    if (!plug_group(bus, 0, QTBUS_APP, IOCTL_QTBUS_PLUG)) return fail("plugging the root hub");
    CloseHandle(bus);
    return 0;
}

static int fill_gaps(const char* folder, int count, char** programs)
{
    char dll[MAX_PATH], target[MAX_PATH];
    snprintf(dll, sizeof dll, "%s\\cfgmgr32.dll", folder);
    GetSystemDirectoryA(target, sizeof target);
    strncat(target, "\\cfgmgr32.dll", sizeof target - strlen(target) - 1);
    if (!CopyFileA(dll, target, FALSE)) return fail("copying cfgmgr32.dll");
    for (int i = 0; i < count; i++) {
        char path[MAX_PATH];
        snprintf(path, sizeof path, "Software\\Wine\\AppDefaults\\%s\\DllOverrides", programs[i]);
        HKEY key;
        if (RegCreateKeyExA(HKEY_CURRENT_USER, path, 0, NULL, 0, KEY_ALL_ACCESS, NULL, &key, NULL) != ERROR_SUCCESS)
            return fail("override key");
        RegSetValueExA(key, "cfgmgr32", 0, REG_SZ, (const BYTE*)"native", 7);
        RegCloseKey(key);
    }
    return 0;
}

static unsigned long number(const char* text, unsigned long fallback)
{
    if (!text) return fallback;
    char* end;
    unsigned long v = strtoul(text, &end, 0);
    return end != text ? v : fallback;
}

static const char* option(int argc, char** argv, const char* key)
{
    size_t k = strlen(key);
    for (int i = 0; i < argc; i++)
        if (!strncmp(argv[i], key, k) && argv[i][k] == '=') return argv[i] + k + 1;
    return NULL;
}

static int has_word(int argc, char** argv, const char* word)
{
    for (int i = 0; i < argc; i++)
        if (!strcmp(argv[i], word)) return 1;
    return 0;
}

/* The board code a bootloader gives as its usage, from the release number. */
static unsigned code_of(unsigned ver)
{
    static const unsigned rows[][2] = {{0x0271, 27}, {0x0272, 28}, {0x0273, 32}, {0x0274, 29}, {0x0275, 33},
                                       {0x0276, 31}, {0x0277, 34}, {0x0278, 35}, {0x0279, 36}, {0x0280, 37}};
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; i++)
        if (rows[i][0] == ver) return rows[i][1];
    return 0;
}

static int plug(const char* socket, int argc, char** argv)
{
    int port, hub_port, group = group_of(socket, &port, &hub_port);
    if (group < 0) return fail("bad socket");
    HANDLE bus = open_bus(5000);
    if (bus == INVALID_HANDLE_VALUE) return fail("no bus");
    WCHAR parent[QTBUS_TEXT], location[64], self[QTBUS_TEXT];
    if (hub_port) hub_id(hub_port, parent, QTBUS_TEXT);
    else wcscpy(parent, ROOT_HUB);
    _snwprintf(location, 63, L"Port_#%04d.Hub_#%04d", port, hub_port ? hub_port + 1 : 1);
    location[63] = 0;
    qtbus_node n;
    if (has_word(argc, argv, "hub")) {
        set_node(&n, group, QTBUS_APP, QTBUS_PLAIN, port, parent);
        hub_id(group, self, QTBUS_TEXT);
        wcscpy(n.device_id, L"USB\\VID_1A40&PID_0101");
        wcscpy(n.instance, wcsrchr(self, L'\\') + 1);
        wcscpy(n.hardware_ids, L"USB\\VID_1A40&PID_0101&REV_0111|USB\\VID_1A40&PID_0101");
        wcscpy(n.class_guid, CLASS_USB);
        wcscpy(n.location, location);
        n.usb_device = 1;
        if (add(bus, &n) < 0) return fail("adding the hub");
        return plug_group(bus, group, QTBUS_APP, IOCTL_QTBUS_PLUG) ? 0 : fail("plug");
    }
    unsigned pid = (unsigned)number(option(argc, argv, "pid"), 0x0483);
    unsigned ver = (unsigned)number(option(argc, argv, "ver"), 0x0280);
    unsigned long serial = number(option(argc, argv, "serial"), 12345670);
    unsigned com = (unsigned)number(option(argc, argv, "com"), 3);
    unsigned code = (unsigned)number(option(argc, argv, "code"), code_of(ver));
    if (pid != 0x0483 && pid != 0x0486) return fail("only the COM (0x0483) and emulated-serial (0x0486) boards are built");

    /* The application persona. */
    set_node(&n, group, QTBUS_APP, QTBUS_PLAIN, port, parent);
    _snwprintf(n.device_id, QTBUS_TEXT, L"USB\\VID_16C0&PID_%04X", pid);
    _snwprintf(n.instance, QTBUS_TEXT, L"%lu", serial);
    _snwprintf(n.hardware_ids, QTBUS_TEXT, L"USB\\VID_16C0&PID_%04X&REV_%04X|USB\\VID_16C0&PID_%04X", pid, ver, pid);
    wcscpy(n.class_guid, CLASS_USB);
    wcscpy(n.location, location);
    n.usb_device = 1;
    _snwprintf(self, QTBUS_TEXT, L"%s\\%s", n.device_id, n.instance);
    if (add(bus, &n) < 0) return fail("adding the board");
    if (pid == 0x0483) {
        set_node(&n, group, QTBUS_APP, QTBUS_COM, 0, self);
        wcscpy(n.device_id, L"USB\\VID_16C0&PID_0483&MI_00");
        _snwprintf(n.instance, QTBUS_TEXT, L"7&%x&0&0000", 0x7000 + group);
        _snwprintf(n.hardware_ids, QTBUS_TEXT, L"USB\\VID_16C0&PID_0483&REV_%04X&MI_00|USB\\VID_16C0&PID_0483&MI_00", ver);
        wcscpy(n.class_guid, CLASS_PORTS);
        wcscpy(n.location, location);
        _snwprintf(n.port_name, 16, L"COM%u", com);
        if (add(bus, &n) < 0) return fail("adding the COM port");
    } else {
        /* Interface 0: a keyboard; interface 1: emulated serial. */
        for (int mi = 0; mi < 2; mi++) {
            set_node(&n, group, QTBUS_APP, mi ? QTBUS_HID_SERIAL : QTBUS_HID_KEYS, mi, self);
            _snwprintf(n.device_id, QTBUS_TEXT, L"USB\\VID_16C0&PID_%04X&MI_%02X", pid, mi);
            _snwprintf(n.instance, QTBUS_TEXT, L"7&%x&0&%04d", 0x7000 + group, mi);
            _snwprintf(n.hardware_ids, QTBUS_TEXT, L"USB\\VID_16C0&PID_%04X&REV_%04X&MI_%02X", pid, ver, mi);
            wcscpy(n.compatible_ids, L"WINEBUS\\WINE_COMP_HID");
            wcscpy(n.class_guid, CLASS_HID);
            wcscpy(n.location, location);
            n.vid = 0x16C0;
            n.pid = pid;
            n.ver = ver;
            if (add(bus, &n) < 0) return fail("adding an interface");
        }
    }
    /* The bootloader persona: one HID device, named by the serial number in hexadecimal. */
    unsigned long shown = serial % 10 == 0 && serial <= 99999990 ? serial / 10 : serial;
    set_node(&n, group, QTBUS_BOOTLOADER, QTBUS_HID_LOADER, port, parent);
    wcscpy(n.device_id, L"USB\\VID_16C0&PID_0478");
    _snwprintf(n.instance, QTBUS_TEXT, L"%08lX", shown);
    _snwprintf(n.hardware_ids, QTBUS_TEXT, L"USB\\VID_16C0&PID_0478&REV_%04X|USB\\VID_16C0&PID_0478", ver);
    wcscpy(n.compatible_ids, L"WINEBUS\\WINE_COMP_HID");
    wcscpy(n.class_guid, CLASS_HID);
    wcscpy(n.location, location);
    n.usb_device = 1;
    n.vid = 0x16C0;
    n.pid = 0x0478;
    n.ver = ver;
    n.usage = code;
    if (add(bus, &n) < 0) return fail("adding the bootloader");
    return plug_group(bus, group, QTBUS_APP, IOCTL_QTBUS_PLUG) ? 0 : fail("plug");
}

static int channel(HANDLE bus, int group, ULONG* index)
{
    DWORD got;
    for (int persona = QTBUS_APP; persona <= QTBUS_BOOTLOADER; persona++) {
        qtbus_group g = {(ULONG)group, (ULONG)persona};
        if (request(bus, IOCTL_QTBUS_CHANNEL, &g, sizeof g, index, sizeof *index, &got)) return 1;
    }
    return 0;
}

static int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int main(int argc, char** argv)
{
    if (argc < 2) return fail("usage: qtbusctl install|plug|unplug|send|received|events|wait ...");
    const char* cmd = argv[1];
    if (!strcmp(cmd, "install") && argc == 3) return install(argv[2]);
    if (!strcmp(cmd, "fill-gaps") && argc >= 3) return fill_gaps(argv[2], argc - 3, argv + 3);
    if (!strcmp(cmd, "plug") && argc >= 3) return plug(argv[2], argc - 3, argv + 3);
    HANDLE bus = open_bus(5000);
    if (bus == INVALID_HANDLE_VALUE) return fail("no bus");
    if (!strcmp(cmd, "events")) {
        static char text[32769];
        DWORD got = 0;
        if (!request(bus, IOCTL_QTBUS_EVENTS, NULL, 0, text, sizeof text - 1, &got)) return fail("events");
        fwrite(text, 1, got, stdout);
        return 0;
    }
    if (argc < 3) return fail("missing socket");
    int port, hub_port, group = group_of(argv[2], &port, &hub_port);
    if (group < 0) return fail("bad socket");
    if (!strcmp(cmd, "unplug")) {
        if (!plug_group(bus, group, QTBUS_APP, IOCTL_QTBUS_UNPLUG)) return fail("unplug");
        if (!hub_port)
            for (int b = 1; b <= 15; b++) plug_group(bus, group * 16 + b, QTBUS_APP, IOCTL_QTBUS_UNPLUG);
        return 0;
    }
    if (!strcmp(cmd, "reboot") || !strcmp(cmd, "run"))
        return plug_group(bus, group, !strcmp(cmd, "run") ? QTBUS_APP : QTBUS_BOOTLOADER, IOCTL_QTBUS_PLUG) ? 0 : fail(cmd);
    if (!strcmp(cmd, "send") && argc == 4) {
        static unsigned char data[4096 + 4];
        ULONG index;
        if (!channel(bus, group, &index)) return fail("no serial channel");
        memcpy(data, &index, 4);
        size_t len = strlen(argv[3]) / 2;
        if (len > 4096) return fail("too many bytes");
        for (size_t i = 0; i < len; i++) {
            int hi = hex_value(argv[3][2 * i]), lo = hex_value(argv[3][2 * i + 1]);
            if (hi < 0 || lo < 0) return fail("bad hex");
            data[4 + i] = (unsigned char)(hi * 16 + lo);
        }
        return request(bus, IOCTL_QTBUS_SEND, data, (DWORD)(4 + len), NULL, 0, NULL) ? 0 : fail("send");
    }
    if (!strcmp(cmd, "received")) {
        static unsigned char data[8192];
        ULONG index;
        DWORD got = 0;
        if (!channel(bus, group, &index)) return fail("no serial channel");
        memcpy(data, &index, 4);
        if (!request(bus, IOCTL_QTBUS_RECEIVED, data, 4, data, sizeof data, &got)) return fail("received");
        for (DWORD i = 0; i < got; i++) printf("%02x", data[i]);
        printf("\n");
        return 0;
    }
    if (!strcmp(cmd, "wait") && argc >= 4) {
        int limit = argc > 4 ? atoi(argv[4]) : 10000;
        for (int waited = 0; waited <= limit; waited += 50) {
            qtbus_group g = {(ULONG)group, 0};
            ULONG state[3];
            DWORD got;
            if (!request(bus, IOCTL_QTBUS_STATE, &g, sizeof g, state, sizeof state, &got)) return fail("state");
            const char* now = !state[0] ? "absent" : state[1] == QTBUS_BOOTLOADER ? "bootloader" : "app";
            if (!strcmp(now, argv[3])) return 0;
            if (!strcmp(argv[3], "ready") && state[2]) {
                nodes_changed();
                return 0;
            }
            Sleep(50);
        }
        SetLastError(ERROR_TIMEOUT);
        return fail("timeout");
    }
    return fail("unknown command");
}
