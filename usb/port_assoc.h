// usb/port_assoc.h - finding the name through which a record's board is opened: its COM port,
// or the HID interface of its emulated serial channel or of its bootloader.
#pragma once

#include "usb_registry.h"

enum {
    USAGE_PAGE_EMULATED_SERIAL = 0xFFC9,
    USAGE_EMULATED_SERIAL = 4,
    USAGE_PAGE_BOOTLOADER = 0xFF9C,
};

// The system's text of the last failed HID open.
extern char usb_os_error_text[512];

// 1 when the record has a port: neither empty nor "[no_device]".
int record_has_port(const usb_device* rec);

void hiddev_from_devinst_list(usb_device* rec, int iface);
int comport_from_devinst_list(usb_device* rec);
void scan_hid_interfaces(void);
void scan_ports_class(void);

// The interface-detail buffer shared by the scan and the HID pass, grown with 1024 bytes of
// headroom and kept between scans. Returns the buffer, or null (capacity 0) when it cannot grow.
void* iface_detail_reserve(unsigned size);
