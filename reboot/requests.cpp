// The three ways of asking a board to restart into its bootloader: the reboot feature report
// on its emulated-serial interface, the 134-baud switch of its COM port, and the safe removal
// of the USB disk that one personality presents, done before its feature report.
#include "reboot.h"

#include "../platform/device_file.h"
#include "../platform/device_lists.h"
#include "../platform/devtree.h"
#include "../platform/hid.h"
#include "../platform/host_system.h"
#include "../platform/os_error.h"
#include "../platform/serial.h"
#include "../runtime/run_log.h"
#include "../runtime/tool.h"
#include "../usb/board_ids.h"
#include "../usb/devtree_walk.h"
#include "../usb/open_refusal.h"
#include "../usb/usb_registry.h"

#include <cctype>
#include <cstdio>
#include <cstring>

const unsigned char reboot_code[4] = {0xA9, 0x45, 0xC2, 0x6B};

enum {
    DISK_PID = 0x0484,  // the personality that also presents a USB disk
    EJECT_TRIES = 4,
    EJECT_PAUSE_MS = 350,
    DEVICE_ID_SIZE = 1024,
    ID_PREFIX_SIZE = 64,
};

#define SUPPORT_PAGE "https://www.quibex.invalid/reboot-help"

static char error_text[ERROR_TEXT_SIZE];

const char* windows_error_text(void)
{
    // A code the system has no text for leaves nothing, rather than an earlier error's text.
    if (os_error_text(os_last_error(), OS_LANG_ZERO, error_text, sizeof error_text) == 0) error_text[0] = 0;
    size_t n = std::strlen(error_text);
    while (n > 1 && (error_text[n - 1] == '\n' || error_text[n - 1] == '\r')) error_text[--n] = 0;
    return error_text;
}

static int same_prefix_any_case(const char* a, const char* b, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        int ca = std::tolower((unsigned char)a[i]), cb = std::tolower((unsigned char)b[i]);
        if (ca != cb) return 0;
        if (ca == 0) return 1;
    }
    return 1;
}

int eject_with_retries(unsigned node)
{
    for (int i = 0; i < EJECT_TRIES; ++i) {
        if (devtree_request_eject(node)) return 1;
        sleep_ms(EJECT_PAUSE_MS);
    }
    return 0;
}

void disk_safe_remove(usb_device* rec)
{
    log_echo("attempting unmount, vid=%04X, pid=%04X\n", rec->vid, rec->pid);
    char prefix[ID_PREFIX_SIZE];
    std::snprintf(prefix, sizeof prefix, "USB\\Vid_%04x&Pid_%04x", rec->vid, rec->pid);
    size_t prefix_len = std::strlen(prefix);

    device_list* list = device_interfaces_present(DEVICE_IFACE_DISK);
    if (!list) return;
    int failed = 0;
    devnode disk;
    for (int i = 0; device_list_device(list, i, &disk); ++i) {
        log_echo("Device Instance: %ld\n", (long)disk);
        log_echo("search for %s\n", prefix);
        // The board's own interface or device node lies somewhere above the disk.
        // Bounded, as every climb of the tree: a parent call that names the node itself ends it.
        devnode node = disk;
        for (int up = 0; up <= DEVTREE_WALK_UP; ++up) {
            log_echo("dev inst %6ld: ", (long)node);
            char id[DEVICE_ID_SIZE];
            if (devtree_device_id_ex(node, id, sizeof id)) {
                log_echo("ID: %s", id);
                if (same_prefix_any_case(id, prefix, prefix_len)) {
                    log_echo("\nFound!!\n");
                    std::fputs("Attemping to safely remove USB Disk...\n", stderr);
                    std::fflush(stderr);
                    sleep_ms(50);
                    if (eject_with_retries(node)) {
                        device_list_close(list);
                        return;
                    }
                    ++failed;
                }
            }
            devnode parent;
            if (!devtree_parent(node, &parent)) break;
            node = parent;
        }
    }
    device_list_close(list);
    if (failed) std::fputs("Unable to safely remove USB Disk\n", stderr);
}

int hid_send_feature(usb_device* rec)
{
    log_echo("hid_send_feature\n");
    if (rec->vid == QUIBEX_VID && rec->pid == DISK_PID) disk_safe_remove(rec);
    device_file* f = device_open(rec->port, 0, DEVICE_FLAG_NO_BUFFERING);
    if (!f) {
        unsigned code = os_last_error();
        const char* why = windows_error_text();  // before any write can change the last error
        std::fputs("Error opening HID device\n", stderr);
        std::fprintf(stderr, "  Windows Error Info: %s\n", why);
        std::fflush(stderr);
        log_echo("error opening %s\n", rec->port);
        usb_open_refused(rec->port, code);
        return 0;
    }
    unsigned char report[REBOOT_REPORT_SIZE] = {0};
    std::memcpy(report + 1, reboot_code, sizeof reboot_code);
    if (!hid_set_feature(f, report, sizeof report)) {
        std::fputs("error sending reboot command (HID)\n", stderr);
        std::fflush(stderr);
        log_echo("error opening reboot command\n");
    }
    device_close(f);
    return 1;
}

void do_reset(usb_device* rec)
{
    log_echo("do_reset (serial) %s\n", rec->port);
    // The path is cut at its size.
    char path[SERIAL_PATH_MAX + 1];
    host_port_device_path(rec->port, path, sizeof path);
    device_file* serial_handle = device_open(path, 0, 0);
    if (!serial_handle) {
        unsigned code = os_last_error();
        const char* why = windows_error_text();
        std::fprintf(stderr, "Unable to open %s for reboot request\n", rec->port);
        std::fprintf(stderr, "  Windows Error Info: %s\n", why);
        std::fputs("  more ideas... " SUPPORT_PAGE "\n", stderr);
        usb_open_refused(path, code);
        return;
    }
    // The firmware takes a switch to 134 baud as the request; the second write leaves the
    // port as it was found.
    serial_config found;
    unsigned size = SERIAL_CONFIG_SIZE;
    if (serial_get_config(serial_handle, &found, &size)) {
        serial_config request = found;
        request.dcb.baud_rate = 134;
        if (serial_set_config(serial_handle, &request, size)) serial_set_config(serial_handle, &found, size);
    }
    device_close(serial_handle);
}
