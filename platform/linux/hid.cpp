// HID requests on a hidraw node: the attributes from HIDIOCGRAWINFO (the release number, which
// the node does not give, from its USB device's bcdDevice), the top-level collection's usage
// page and usage from the report descriptor, the feature report by HIDIOCSFEATURE.
#include "../hid.h"
#include "../os_error.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <libudev.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <string>

#include "device_file_linux.h"
#include "hid_descriptor.h"
#include "linux_error.h"

static bool is_hid(device_file* f)
{
    if (f && f->hid) return true;
    os_set_last_error(f ? 1 : 6);
    return false;
}

static bool ioctl_ok(int r)
{
    if (r >= 0) return true;
    os_set_last_error(linux_error_code(errno));
    return false;
}

// bcdDevice of the USB device above the hidraw node of that name; 0 when it is not a USB
// device or cannot be read.
static unsigned release_number(const std::string& name)
{
    size_t slash = name.rfind('/');
    const char* base = name.c_str() + (slash == std::string::npos ? 0 : slash + 1);
    udev* u = udev_new();
    if (!u) return 0;
    unsigned version = 0;
    udev_device* node = udev_device_new_from_subsystem_sysname(u, "hidraw", base);
    udev_device* usb = node ? udev_device_get_parent_with_subsystem_devtype(node, "usb", "usb_device") : nullptr;
    const char* bcd = usb ? udev_device_get_sysattr_value(usb, "bcdDevice") : nullptr;
    if (bcd) {
        char* end = nullptr;
        unsigned long v = std::strtoul(bcd, &end, 16);
        if (end != bcd && v <= 0xFFFF) version = (unsigned)v;
    }
    if (node) udev_device_unref(node);
    udev_unref(u);
    return version;
}

int hid_get_attributes(device_file* f, unsigned* vid, unsigned* pid, unsigned* version)
{
    if (!is_hid(f)) return 0;
    hidraw_devinfo info{};
    if (!ioctl_ok(ioctl(f->io.fd, HIDIOCGRAWINFO, &info))) return 0;
    *vid = (unsigned short)info.vendor;
    *pid = (unsigned short)info.product;
    *version = release_number(f->name);
    return 1;
}

int hid_get_caps(device_file* f, unsigned* usage_page, unsigned* usage)
{
    if (!is_hid(f)) return 0;
    int size = 0;
    if (!ioctl_ok(ioctl(f->io.fd, HIDIOCGRDESCSIZE, &size))) return 0;
    if (size <= 0 || size > HID_DESCRIPTOR_MAX) {
        os_set_last_error(13); // ERROR_INVALID_DATA
        return 0;
    }
    hidraw_report_descriptor d{};
    d.size = (unsigned)size;
    if (!ioctl_ok(ioctl(f->io.fd, HIDIOCGRDESC, &d))) return 0;
    hid_descriptor_info info{};
    if (!hid_descriptor_parse(d.value, d.size, &info)) {
        os_set_last_error(13);
        return 0;
    }
    *usage_page = info.usage_page;
    *usage = info.usage;
    return 1;
}

int hid_set_feature(device_file* f, const unsigned char* report, unsigned length)
{
    if (!is_hid(f)) return 0;
    if (!report || length == 0 || length > HID_DESCRIPTOR_MAX) {
        os_set_last_error(87);
        return 0;
    }
    unsigned char buffer[HID_DESCRIPTOR_MAX];
    std::memcpy(buffer, report, length);
    return ioctl_ok(ioctl(f->io.fd, HIDIOCSFEATURE(length), buffer)) ? 1 : 0;
}
