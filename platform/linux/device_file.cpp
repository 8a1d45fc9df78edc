// Device nodes of the kernel: a COM port is its tty (/dev/ttyACM0), a HID interface its hidraw
// node (/dev/hidraw0), both carried by the shared overlapped engine. A tty is put in raw mode,
// as a COM port moves bytes unchanged, and held exclusively when opened unshared.
#include "../device_file.h"
#include "../os_error.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "device_file_linux.h"
#include "hid_descriptor.h"
#include "linux_error.h"

static const unsigned ERR_INVALID_HANDLE = 6;

static bool is_hidraw_name(const char* name)
{
    const char* base = std::strrchr(name, '/');
    base = base ? base + 1 : name;
    return std::strncmp(base, "hidraw", 6) == 0;
}

// Whether the interface numbers its reports; unknown counts as not, as a board's do not.
static bool numbers_reports(int fd)
{
    int size = 0;
    if (ioctl(fd, HIDIOCGRDESCSIZE, &size) < 0 || size <= 0 || size > HID_DESCRIPTOR_MAX) return false;
    hidraw_report_descriptor d{};
    d.size = (unsigned)size;
    if (ioctl(fd, HIDIOCGRDESC, &d) < 0) return false;
    hid_descriptor_info info{};
    return hid_descriptor_parse(d.value, d.size, &info) && info.numbered_reports;
}

// A terminal as a COM port: no line discipline, the receiver on, modem lines not watched.
static void make_raw(int fd)
{
    termios t;
    if (tcgetattr(fd, &t) != 0) return;
    cfmakeraw(&t);
    t.c_cflag |= CREAD | CLOCAL;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &t);
}

device_file* device_open(const char* name, unsigned share, unsigned flags)
{
    (void)flags; // every transfer goes through the engine, which serves both kinds
    if (!name || !*name) {
        os_set_last_error(2);
        return nullptr;
    }
    int fd = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        os_set_last_error(linux_open_error_code(errno));
        return nullptr;
    }
    device_file* f = new device_file;
    f->name = name;
    f->hid = is_hidraw_name(name);
    if (f->hid) {
        f->io.zero_report_number = !numbers_reports(fd);
        device_io_start(f->io, fd, DEVICE_CHANNEL_REPORTS);
        return f;
    }
    // Unshared, as Windows opens a COM port: a second open is refused with EBUSY. A node that
    // takes no terminal requests cannot be held so; it is still opened.
    if ((share & (DEVICE_SHARE_READ | DEVICE_SHARE_WRITE)) == 0) f->exclusive = ioctl(fd, TIOCEXCL) == 0;
    make_raw(fd);
    device_io_start(f->io, fd, DEVICE_CHANNEL_BYTES);
    // The kernel raised DTR and RTS at the open.
    f->dcb.f_binary = 1;
    f->dcb.f_dtr_control = f->dcb.f_rts_control = 1;
    serial_config defaults;
    if (serial_default_for(name, &defaults)) {
        if (!serial_apply_dcb(f, defaults.dcb)) {
            unsigned error = os_last_error();
            device_io_stop(f->io);
            delete f;
            os_set_last_error(error);
            return nullptr;
        }
    }
    return f;
}

void device_close(device_file* f)
{
    if (!f) return;
    // The hold lives with the terminal, not this descriptor: a terminal that stays open
    // elsewhere (a pseudo-terminal's master) would keep refusing the port's next open.
    if (f->exclusive) (void)ioctl(f->io.fd, TIOCNXCL);
    device_io_stop(f->io);
    delete f;
}

int device_read(device_file* f, void* buffer, unsigned len, unsigned* count, device_overlapped* ov)
{
    if (!f) {
        os_set_last_error(ERR_INVALID_HANDLE);
        return 0;
    }
    return device_io_transfer(f->io, true, buffer, len, count, ov);
}

int device_write(device_file* f, const void* data, unsigned len, unsigned* count, device_overlapped* ov)
{
    if (!f) {
        os_set_last_error(ERR_INVALID_HANDLE);
        return 0;
    }
    return device_io_transfer(f->io, false, const_cast<void*>(data), len, count, ov);
}
