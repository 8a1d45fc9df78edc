// HID interfaces and COM ports matched to records through their node lists.
#include "port_assoc.h"

#include "board_ids.h"
#include "devtree_walk.h"
#include "id_text.h"
#include "open_refusal.h"
#include "platform/device_file.h"
#include "platform/device_lists.h"
#include "platform/hid.h"
#include "platform/host_system.h"
#include "platform/os_error.h"
#include "platform/regkey.h"
#include "runtime/run_log.h"

#include <cstdlib>
#include <cstring>

// Finds the name through which a record's board is opened, copies it into rec->port and sets
// rec->changed. Two of the searches start from one record and look for its HID interface or COM
// port; the two scans start from the system's list of present devices and ask
// find_record_by_devinst for the owner. Both directions match by device node, so the record's node
// lists must be filled beforehand.
char usb_os_error_text[512];

static void* iface_detail = nullptr;
static unsigned iface_detail_size = 0;

// A first request of 300 bytes reserves 1324, so later requests up to 1324 reuse the same block.
// Growing may move the block, which makes pointers from earlier calls invalid.
void* iface_detail_reserve(unsigned size)
{
    if (size > iface_detail_size) {
        void* grown = std::realloc(iface_detail, (size_t)size + 1024);
        if (!grown) {
            // Left without a buffer; the next member that needs one allocates afresh.
            std::free(iface_detail);
            iface_detail = nullptr;
            iface_detail_size = 0;
            return nullptr;
        }
        iface_detail = grown;
        iface_detail_size = size + 1024;
    }
    return iface_detail;
}

int record_has_port(const usb_device* rec)
{
    return rec->port[0] && std::strcmp(rec->port, "[no_device]") != 0;
}

// Copies at most 1023 characters and ends the text with a zero; a longer name is cut.
static void set_port(usb_device* rec, const char* text)
{
    size_t n = 0;
    while (n < USB_PORT_SIZE - 1 && text[n]) ++n;
    std::memcpy(rec->port, text, n);
    rec->port[n] = 0;
}

static int in_devinst_list(const usb_device* rec, devnode node)
{
    for (int i = 0; i < rec->devinst_count; ++i)
        if (rec->devinst_list[i] == node) return 1;
    return 0;
}

// An interface matches when its node is in the record's list and the two hex digits after "&mi_"
// equal iface, so "&mi_02" matches 2 and "&mi_10" matches 16. The interface is not opened: the
// usage page and usage are filled in from the constants, not read from the device.
void hiddev_from_devinst_list(usb_device* rec, int iface)
{
    log_echo("hiddev_from_devinst_list: iface=%d\n", iface);
    device_list* list = device_interfaces_present(DEVICE_IFACE_HID);
    if (!list) return;
    static unsigned char detail[2048];
    for (int i = 0; device_list_interface(list, i); ++i) {
        unsigned size = 0;
        // The buffer has a fixed size here, so an interface with a larger detail is passed over.
        if (!device_interface_detail_size(list, i, &size) || size > sizeof detail) continue;
        const char* path = nullptr;
        devnode node = 0;
        if (!device_interface_detail(list, i, detail, sizeof detail, &path, &node, nullptr)) continue;
        uint32_t mi = 0;
        if (in_devinst_list(rec, node) && find_hex_field(path, "&mi_", &mi, 2, nullptr) &&
            mi == (uint32_t)iface) {
            // No break: with several matches the last one enumerated stays.
            set_port(rec, path);
            rec->usage_page = USAGE_PAGE_EMULATED_SERIAL;
            rec->usage = USAGE_EMULATED_SERIAL;
            rec->changed = 1;
            log_echo("  %08lX: path=%s\n", (unsigned long)node, path);
        }
    }
    device_list_close(list);
}

// The first Ports node that yields a PortName wins; a node whose key or value cannot be read just
// passes the turn to the next. On 0 the record is unchanged.
int comport_from_devinst_list(usb_device* rec)
{
    if (!have_open_key) return 0;
    log_echo("  comport_from_devinst_list attempt\n");
    for (int i = 0; i < rec->devinst_count; ++i) {
        if (!guid_equal(rec->classguid_list[i], GUID_CLASS_PORTS)) continue;
        log_echo("  found Ports in classguid_list at index=%d\n", i);
        reg_key* key = nullptr;
        if (devtree_open_hardware_key(rec->devinst_list[i], &key) != 0) continue;
        char name[128];
        unsigned size = sizeof name;
        int ok = reg_query_string(key, "PortName", name, &size);
        // Closed before the result is looked at, so both outcomes release the key; the name is
        // already in the local array.
        reg_close_key(key);
        if (ok) {
            set_port(rec, name);
            rec->changed = 1;
            log_echo("  port %s found from devnode\n", name);
            return 1;
        }
    }
    return 0;
}

static int is_bootloader_id(unsigned vid, unsigned pid)
{
    return vid == QUIBEX_VID && pid == BOOTLOADER_PID;
}

// Whether the HID pass opens an interface of this record.
static int wants_hid_open(const usb_device* rec)
{
    // A record that is no bootloader is opened only while it has no port. A bootloader is opened
    // only when the program asked for board codes and the code is still 0, whether or not it has a
    // port, so a nonzero code keeps later scans from opening it again.
    int bootloader = is_bootloader_id((unsigned)rec->vid, (unsigned)rec->pid);
    if (!record_has_port(rec) && !bootloader) return 1;
    return query_bootloader_code && bootloader && rec->board_code == 0;
}

// Opens one HID interface and, when it is the board's serial or bootloader interface, makes it
// the record's port. The handle is closed before this returns.
static void probe_hid_interface(usb_device* rec, devnode node, const char* path)
{
    log_echo("hid, path=%s\n", path);
    device_file* f = device_open(path, DEVICE_SHARE_READ | DEVICE_SHARE_WRITE, DEVICE_FLAG_OVERLAPPED);
    if (!f) {
        // Taken straight after the failed open, because a later system call may replace the code.
        unsigned code = os_last_error();
        // Cleared first so that a code without a text never shows the previous failure's.
        usb_os_error_text[0] = 0;
        os_error_text(code, OS_LANG_DEFAULT, usb_os_error_text, sizeof usb_os_error_text);
        usb_os_error_text[sizeof usb_os_error_text - 1] = 0;
        log_echo("hid,  can't open: %s\n", usb_os_error_text);
        usb_open_refused(path, code);
        return;
    }
    log_echo("hid,  opened handle\n");
    unsigned a_vid = 0, a_pid = 0, a_ver = 0;
    if (!hid_get_attributes(f, &a_vid, &a_pid, &a_ver)) {
        device_close(f);
        return;
    }
    // From here on the ids reported by the opened device decide, not those stored in the record.
    int emulated = emulated_serial_interface((int)a_vid, (int)a_pid) >= 0;
    if (!emulated && !is_bootloader_id(a_vid, a_pid)) {
        device_close(f);
        return;
    }
    unsigned page = 0, usage = 0;
    int caps = hid_get_caps(f, &page, &usage);
    // The page and usage are in local variables by now, so the handle can go and none of the exits
    // below has to close it.
    device_close(f);
    if (!caps) return;
    if (emulated && page == USAGE_PAGE_EMULATED_SERIAL && usage == USAGE_EMULATED_SERIAL) {
        // accepted as the serial channel
    } else if (is_bootloader_id(a_vid, a_pid) && page == USAGE_PAGE_BOOTLOADER) {
        // A bootloader gives its board code as the HID usage; this is the value wants_hid_open
        // tests for 0.
        rec->board_code = (int)usage;
    } else {
        return;
    }
    log_echo(" devinst=%08lX, location=%s\n", (unsigned long)node, rec->loc);
    log_echo(" vid=%04X, pid=%04X, ver=%04X, usepage=%04X, use=%04X\n", a_vid, a_pid, a_ver, page, usage);
    log_echo(" devpath=%s\n", path);
    rec->changed = 1;
    rec->usage_page = (int)page;
    rec->usage = (int)usage;
    set_port(rec, path);
}

void scan_hid_interfaces(void)
{
    device_list* list = device_interfaces_present(DEVICE_IFACE_HID);
    if (!list) return;
    for (int i = 0; device_list_interface(list, i); ++i) {
        unsigned size = 0;
        if (!device_interface_detail_size(list, i, &size)) continue;
        // The buffer may be larger than this interface needs, so the detail call below gets size
        // and not the capacity. If the buffer cannot grow, only this interface is skipped.
        void* detail = iface_detail_reserve(size);
        if (!detail) continue;
        const char* path = nullptr;
        devnode node = 0;
        if (!device_interface_detail(list, i, detail, size, &path, &node, nullptr)) continue;
        usb_device* rec = find_record_by_devinst(node);
        if (!rec) continue;
        log_echo("hid, found devinst=%08lX\n", (unsigned long)node);
        if (wants_hid_open(rec)) probe_hid_interface(rec, node, path);
    }
    device_list_close(list);
}

// Works from the present ports back to the records. A record whose port already counts as a serial
// port name is passed over, so a known port is not marked as changed at every scan.
void scan_ports_class(void)
{
    device_list* list = devices_present(DEVICE_SETUP_PORTS);
    if (!list) return;
    devnode node = 0;
    for (int i = 0; device_list_device(list, i, &node); ++i) {
        usb_device* rec = find_record_by_devinst(node);
        if (!rec || host_is_serial_port_name(rec->port)) continue;
        log_echo("found new COM port, devinst=%08lX\n", (unsigned long)node);
        // The call names only the list, so it depends on device_list_device having just selected
        // the device; no other step of the enumeration may come between them.
        reg_key* key = device_open_hardware_key(list);
        if (!key) continue;
        char name[512];
        unsigned size = sizeof name;
        if (reg_query_string(key, "PortName", name, &size)) {
            log_echo("  portname=%s\n", name);
            set_port(rec, name);
            rec->changed = 1;
        }
        reg_close_key(key);
    }
    device_list_close(list);
}
