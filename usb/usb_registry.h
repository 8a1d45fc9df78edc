// usb/usb_registry.h - the USB device registry: one record per present device of the Quibex
// vendor, the scan that keeps them, and the hooks through which programs hear of them.
#pragma once

#include "platform/devtree.h"
#include "platform/guid.h"

#include <cstdint>

enum {
    USB_LOC_SIZE = 240,
    USB_PORT_SIZE = 1024,
    USB_SERIAL_SIZE = 64,
    USB_LOCATION_INFO_SIZE = 200,
    USB_DEVINST_MAX = 80,
    USB_DEV_PATH_SIZE = 201,
};

// Allocated zero-filled by the scan and freed by it right after usb_remove; never moves in
// between, so programs may keep pointers until then. Programs read loc, port, vid, pid, ver,
// board_code and serial_number; the rest is the registry's own.
struct usb_device {
    char loc[USB_LOC_SIZE];    // location text, or location_info when none can be formed
    char port[USB_PORT_SIZE];  // COM port name, HID interface path, "[no_device]" or empty
    int vid;
    int pid;
    int ver;
    int board_code;
    char serial[USB_SERIAL_SIZE];
    uint32_t serial_number;
    usb_device* next;
    int usage_page;
    int usage;
    char location_info[USB_LOCATION_INFO_SIZE];
    devnode devinst;
    platform_guid class_guid;
    devnode devinst_list[USB_DEVINST_MAX];
    platform_guid classguid_list[USB_DEVINST_MAX];
    int devinst_count;
    int seen;
    int changed;
    char dev_path[USB_DEV_PATH_SIZE];
};

// Supplied by each program: called only from inside update_usb_device, removals first, and
// from usb_announce_location.
void usb_add(usb_device* rec);
void usb_remove(usb_device* rec);

// Once per process before the first scan: binds the device-tree entry points. The flag says
// whether the HID pass opens bootloaders to learn their board code.
void usb_registry_init(int query_bootloader_code);

// Once per program before its first scan: when the machine's devices cannot be read at all
// (the simulated PC with no host answering), says why on standard error and exits with status 1.
void usb_require_devices(void);

// One scan. The flag is ignored.
void update_usb_device(int flag);

// Announces the records at a location again, newest first, for a program that begins to
// follow that location after the scans that announced them.
void usb_announce_location(const char* loc);

// The first record, from the newest, whose node list holds the node; null when none.
usb_device* find_record_by_devinst(devnode node);

// The records, newest first (tests and benchmarks walk them; programs use the hooks).
usb_device* usb_registry_records(void);
