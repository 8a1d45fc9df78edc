/* The test bus's control requests, shared by the driver and its control program.
 * The control program opens the bus through its device interface and sends these with
 * DeviceIoControl; every text is UTF-16 and zero-terminated. */
#pragma once

/* {8C2D5E41-7A0B-4E6C-9B51-2F04D7C1A9E3}: the bus's control interface. */
#define QTBUS_GUID_INIT {0x8C2D5E41, 0x7A0B, 0x4E6C, {0x9B, 0x51, 0x2F, 0x04, 0xD7, 0xC1, 0xA9, 0xE3}}

#define QTBUS_IOCTL(n) CTL_CODE(FILE_DEVICE_UNKNOWN, 0x900 + (n), METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_QTBUS_ADD QTBUS_IOCTL(1)      /* in: qtbus_node; out: ULONG node index */
#define IOCTL_QTBUS_PLUG QTBUS_IOCTL(2)     /* in: qtbus_group: the group's nodes of its persona appear */
#define IOCTL_QTBUS_UNPLUG QTBUS_IOCTL(3)   /* in: qtbus_group: the group leaves the bus */
#define IOCTL_QTBUS_SEND QTBUS_IOCTL(4)     /* in: ULONG node, then bytes the board sends */
#define IOCTL_QTBUS_RECEIVED QTBUS_IOCTL(5) /* in: ULONG node; out: the bytes the board received */
#define IOCTL_QTBUS_EVENTS QTBUS_IOCTL(6)   /* out: the event lines so far, one text */
#define IOCTL_QTBUS_STATE QTBUS_IOCTL(7)    /* in: qtbus_group; out: ULONG plugged, persona, ready */
#define IOCTL_QTBUS_CHANNEL QTBUS_IOCTL(8)  /* in: qtbus_group; out: ULONG node of its serial channel */
#define IOCTL_QTBUS_EJECT QTBUS_IOCTL(9)    /* in: ULONG node: its group leaves the bus */

/* Board personas: a group's nodes of the active persona are on the bus. */
enum { QTBUS_APP = 0, QTBUS_BOOTLOADER = 1 };

/* What a node does besides being listed. */
enum {
    QTBUS_PLAIN = 0,      /* a controller, hub or device node */
    QTBUS_COM = 1,        /* a COM port: serial requests, \DosDevices\<port> */
    QTBUS_HID_SERIAL = 2, /* emulated serial on page 0xFFC9, usage 4: 64-byte input, 32-byte output reports */
    QTBUS_HID_KEYS = 3,   /* a keyboard collection */
    QTBUS_HID_LOADER = 4, /* the bootloader's collection: page 0xFF9C, usage = board code */
};

#define QTBUS_TEXT 200

typedef struct qtbus_node {
    ULONG group;        /* the board (or hub) the node belongs to */
    ULONG persona;      /* QTBUS_APP or QTBUS_BOOTLOADER */
    ULONG kind;         /* QTBUS_PLAIN ... */
    ULONG address;      /* bus address, recorded for the tree */
    ULONG usb_device;   /* 1: registers the USB device interface */
    ULONG vid, pid, ver, usage; /* HID attributes and the bootloader's usage */
    WCHAR device_id[QTBUS_TEXT];  /* e.g. USB\VID_16C0&PID_0483 */
    WCHAR instance[QTBUS_TEXT];   /* e.g. 12345670 */
    WCHAR hardware_ids[QTBUS_TEXT]; /* texts separated by '|' */
    WCHAR compatible_ids[QTBUS_TEXT];
    WCHAR parent[QTBUS_TEXT];     /* full instance id of the node above, recorded for the tree */
    WCHAR class_guid[48];
    WCHAR location[QTBUS_TEXT];
    WCHAR port_name[16];
} qtbus_node;

typedef struct qtbus_group {
    ULONG group;
    ULONG persona;
} qtbus_group;
