// Inside the native Linux backend: the kernel's device tree (sysfs through libudev) seen as the
// configuration manager's tree of device nodes. Only some sysfs devices are nodes, those that
// Windows shows for the same hardware: the PCI root bus (the System-class anchor), PCI
// functions, USB devices, the interfaces of composite USB devices (not CDC data), HID devices
// and SCSI disks. ttys, hidraw and block devices are interfaces of their nodes, not nodes.
// A USB controller that is not on PCI hangs below a stand-in anchor, /sys/devices, whose bus
// address is 0xFFFF; its own address is the lowest bus number of its root hubs, so such a
// socket's location reads usb:FFFF/<bus>/0/<port>/...
// Every call takes the backend's lock; walks are bounded by path length and entry counts.
#pragma once

#include <string>
#include <vector>

#include "../devtree.h"

enum sysfs_node_kind {
    SYSFS_NOT_A_NODE,
    SYSFS_ANCHOR_PCI,   // /sys/devices/pci0000:00
    SYSFS_ANCHOR_OTHER, // /sys/devices, above controllers not on PCI
    SYSFS_PCI,          // a PCI function (a bridge, a USB host controller)
    SYSFS_CONTROLLER,   // a USB host controller not on PCI
    SYSFS_USB_DEVICE,   // a root hub, a hub, a board
    SYSFS_USB_INTERFACE,
    SYSFS_HID,
    SYSFS_DISK,
};

// The handle of a syspath: the same number for the run. 0 only when the table is full.
devnode sysfs_node_handle(const std::string& syspath);
// The syspath of a handle; 0 when the handle was never given out.
int sysfs_node_syspath(devnode node, std::string* syspath);

sysfs_node_kind sysfs_node_kind_of(const std::string& syspath);
int sysfs_node_parent(const std::string& syspath, std::string* parent);
std::vector<std::string> sysfs_node_children(const std::string& syspath);

// Texts and numbers of a node, in the forms Windows gives. 0 when the node has none.
int sysfs_node_instance_id(const std::string& syspath, std::string* id);
int sysfs_node_class(const std::string& syspath, std::string* guid_text);
int sysfs_node_address(const std::string& syspath, unsigned* address);
int sysfs_node_hardware_ids(const std::string& syspath, std::vector<std::string>* ids);
int sysfs_node_location_info(const std::string& syspath, std::string* text);
int sysfs_node_port_name(const std::string& syspath, std::string* tty_node);

// Device-interface lists: the member's path (as the shared code reads or opens it) and node.
struct sysfs_interface {
    std::string path;
    std::string node_syspath;
};
enum { SYSFS_IFACE_USB_DEVICE, SYSFS_IFACE_HID, SYSFS_IFACE_DISK, SYSFS_PORTS_DEVICES };
// 1 with the present members of the list, 0 when the enumeration failed.
int sysfs_interfaces(int which, std::vector<sysfs_interface>* out);

// The USB device interface path of a USB device, also after it left sysfs (kept from when it
// was last seen, else formed from the uevent's PRODUCT text, "vid/pid/bcd" in hex).
std::string sysfs_usb_device_path(const std::string& syspath, const char* product);

extern const char* const SYSFS_GUID_USB_DEVICE_IFACE;
extern const char* const SYSFS_GUID_HID_IFACE;
extern const char* const SYSFS_GUID_DISK_IFACE;
