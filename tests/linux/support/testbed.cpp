// The faked machine: umockdev records shaped as the kernel shows a PC with an xHCI controller,
// hubs and boards, and events sent as libudev's netlink messages.
#include "testbed.h"

#include <umockdev.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <endian.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

namespace testbed {

namespace {

std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* f, ...)
{
    // The result holds at most 4095 characters; vsnprintf cuts longer text and still ends it with
    // a NUL.
    char buf[4096];
    va_list ap;
    va_start(ap, f);
    std::vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

// The hash libudev's monitor filters compare (MurmurHash2, seed 0).
uint32_t murmur2(const std::string& s)
{
    // The hash starts from the length, takes the text four bytes a round, then the tail. "hidraw"
    // (6 bytes) gets one round and a two-byte tail; "usb" (3 bytes) skips the loop and is all
    // tail.
    const uint32_t m = 0x5bd1e995;
    uint32_t h = (uint32_t)s.size();
    const unsigned char* d = (const unsigned char*)s.data();
    size_t len = s.size();
    while (len >= 4) {
        uint32_t k;
        // Copied rather than read through a cast pointer, since the text need not be aligned for a
        // uint32_t. The bytes are taken in the host's order.
        std::memcpy(&k, d, 4);
        k *= m;
        k ^= k >> 24;
        k *= m;
        h = h * m ^ k;
        d += 4;
        len -= 4;
    }
    // The cases fall through on purpose: a tail of 3 bytes mixes in d[2], d[1] and d[0], and the
    // multiplication happens once, at the end. A length divisible by four matches no case.
    switch (len) {
    case 3: h ^= (uint32_t)d[2] << 16; [[fallthrough]];
    case 2: h ^= (uint32_t)d[1] << 8; [[fallthrough]];
    case 1: h ^= d[0]; h *= m;
    }
    h ^= h >> 13;
    h *= m;
    h ^= h >> 15;
    return h;
}

// The event sockets umockdev made for the monitors of every process under this testbed.
std::vector<std::string> event_sockets(const std::string& root)
{
    // Scanned afresh on each call, because monitors may start or stop between two events. A root
    // that cannot be opened gives an empty list, so callers then have nobody to wait for or send
    // to.
    std::vector<std::string> out;
    DIR* d = opendir(root.c_str());
    if (!d) return out;
    while (dirent* e = readdir(d))
        if (std::strncmp(e->d_name, "event", 5) == 0) out.push_back(root + "/" + e->d_name);
    closedir(d);
    return out;
}

// Returns a connected socket that the caller must close, or -1. Connecting matters even to a
// caller that sends nothing: only with a peer set does POLLOUT depend on the room in that peer's
// queue.
int connect_dgram(const std::string& path)
{
    int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    // Fails when the socket's file is still there but no process has it open any more.
    if (connect(s, (sockaddr*)&a, sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// Waits (bounded) until the receiver's queue has room for one more message.
bool room_on(int s)
{
    pollfd p{s, POLLOUT, 0};
    // Waits up to 10 s. A timeout, a poll error or an event without POLLOUT all give false.
    return poll(&p, 1, 10000) == 1 && (p.revents & POLLOUT);
}

// Without a slash, rfind gives npos and npos + 1 wraps to 0, so the whole string comes back.
std::string base_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

} // namespace

// Builds one text of records from the outermost parent down to the root hub's interface, then adds
// them in that order, so that each device finds its parent in place.
Machine::Machine(const Controller& controller) : controller_(controller)
{
    tb_ = umockdev_testbed_new();
    // The returned string belongs to the caller, so it is copied into root_ and freed.
    char* r = umockdev_testbed_get_root_dir(tb_);
    root_ = r;
    g_free(r);
    const std::string& c = controller_.path;
    std::string parents;
    if (c.rfind("/devices/pci", 0) == 0) {
        // The PCI root bus: no subsystem of its own on a real machine; umockdev needs one.
        // Then any bridges on the way, then the controller.
        size_t at = c.find('/', 9);
        // The search began at index 9, just past "/devices/", so this is the first path element:
        // "/devices/pci0000:00" for the default controller.
        parents = fmt("P: %s\nE: SUBSYSTEM=pci_root\n\n", c.substr(0, at).c_str());
        // Each further slash ends a bridge's path. The default path has none, so the loop does not
        // run; "/devices/pci0000:00/0000:00:1c.0/0000:01:00.0" gives one bridge, ending in
        // 0000:00:1c.0.
        for (at = c.find('/', at + 1); at != std::string::npos; at = c.find('/', at + 1))
            parents += fmt("P: %s\nE: SUBSYSTEM=pci\nE: DRIVER=pcieport\nA: class=0x060400\n\n", c.substr(0, at).c_str());
        parents += fmt("P: %s\nE: SUBSYSTEM=pci\nE: DRIVER=xhci_hcd\n"
                      "E: PCI_CLASS=C0330\nE: PCI_ID=8086:A36D\nE: PCI_SLOT_NAME=%s\n"
                      "A: class=0x0c0330\nA: vendor=0x8086\nA: device=0xa36d\nA: subsystem_vendor=0x1028\n"
                      "A: subsystem_device=0x0869\nA: revision=0x10\n\n",
                      c.c_str(), base_name(c).c_str());
    } else {
        // A system-on-chip's controller: platform devices down from /devices.
        for (size_t at = c.find('/', 9); at != std::string::npos; at = c.find('/', at + 1))
            parents += fmt("P: %s\nE: SUBSYSTEM=platform\n\n", c.substr(0, at).c_str());
        // The loop stops at the last slash, so the controller itself gets its record here, with
        // its driver.
        parents += fmt("P: %s\nE: SUBSYSTEM=platform\nE: DRIVER=dwc2\n\n", c.c_str());
    }
    const int bus = controller_.bus;
    // These devices go in without a Plugged, so no socket owns them and neither unplug nor
    // remove_one reaches the root hub. It takes devnum 1, which is why next_devnum_ starts at 2.
    add_records(parents +
                fmt("P: %s/usb%d\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n"
                    "E: DRIVER=usb\nE: PRODUCT=1d6b/2/602\nA: idVendor=1d6b\nA: idProduct=0002\n"
                    "A: bcdDevice=0602\nA: busnum=%d\nA: devnum=1\nA: devpath=0\nA: maxchild=15\nA: speed=480\n"
                    "A: bDeviceClass=09\nA: bNumInterfaces= 1\nA: serial=%s\n\n",
                    c.c_str(), bus, bus, base_name(c).c_str()) +
                fmt("P: %s/usb%d/%d-0:1.0\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\n"
                    "E: DRIVER=hub\nA: bInterfaceNumber=00\nA: bInterfaceClass=09\n\n",
                    c.c_str(), bus, bus));
}

Machine::~Machine()
{
    // Only sockets still occupied have an entry here; unplug closes the master and erases the
    // entry together, so no descriptor is closed twice.
    for (auto& kv : plugged_)
        if (kv.second.tty_master >= 0) close(kv.second.tty_master);
    g_object_unref(tb_);
}

std::string Machine::syspath(const std::string& socket) const
{
    // Each port adds a directory named by the whole chain so far. On bus 1, "2.3" first gives name
    // "1-2" and path ".../usb1/1-2", then name "1-2.3" and path ".../usb1/1-2/1-2.3".
    std::string path = "/sys" + controller_.path + fmt("/usb%d", controller_.bus);
    std::string name = fmt("%d-", controller_.bus);
    size_t at = 0;
    while (at <= socket.size()) {
        size_t dot = socket.find('.', at);
        if (dot == std::string::npos) dot = socket.size();
        name += socket.substr(at, dot - at);
        path += "/" + name;
        name += ".";
        at = dot + 1;
    }
    return path;
}

void Machine::wait_for_room() const
{
    // umockdev sends the "add" event itself while adding a device, so the room has to be checked
    // beforehand, from outside, over a connection that sends nothing. The outcome of the wait is
    // ignored: after 10 s on a full queue the add goes ahead.
    for (const std::string& path : event_sockets(root_)) {
        int s = connect_dgram(path);
        if (s < 0) continue; // a monitor that has gone
        room_on(s);
        close(s);
    }
}

// Adds one device and remembers its properties. On failure it prints the reason and returns 0, and
// the device enters neither events_ nor the Plugged.
int Machine::add_one(const std::string& record, Plugged* into)
{
    wait_for_room();
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(tb_, record.c_str(), &error)) {
        std::fprintf(stderr, "testbed: %s\n", error ? error->message : "add failed");
        if (error) g_error_free(error);
        return 0;
    }
    // Kept for the remove event that follows the device's departure from sysfs.
    std::string syspath;
    std::map<std::string, std::string> props;
    size_t at = 0;
    while (at < record.size()) {
        size_t end = record.find('\n', at);
        if (end == std::string::npos) end = record.size();
        std::string line = record.substr(at, end - at);
        at = end + 1;
        if (line.rfind("P: ", 0) == 0) syspath = "/sys" + line.substr(3);
        if (line.rfind("E: ", 0) == 0) {
            size_t eq = line.find('=');
            // Split at the first '=', so a value may hold more of them. In "E:
            // PRODUCT=16c0/483/280" the key starts at 3 and '=' is at 10, which gives the 7
            // characters of PRODUCT.
            if (eq != std::string::npos) props[line.substr(3, eq - 3)] = line.substr(eq + 1);
        }
    }
    // Replaces what an earlier device at the same path may have left.
    events_[syspath] = props;
    // Callers add a parent before its children, so this list is parent first.
    if (into) into->devices.push_back(syspath);
    return 1;
}

// Stops at the first record that fails; the devices added before it stay.
int Machine::add_records(const std::string& records)
{
    size_t at = 0;
    while (at < records.size()) {
        size_t end = records.find("\n\n", at);
        if (end == std::string::npos) end = records.size();
        // The split takes away the newline that ended the record's last line, so it is put back.
        std::string one = records.substr(at, end - at) + "\n";
        at = end + 2;
        // Extra blank lines leave pieces without a device path; they are skipped, not treated as
        // errors.
        if (one.find("P: ") == std::string::npos) continue;
        if (!add_one(one, nullptr)) return 0;
    }
    return 1;
}

const Plugged& Machine::plug_hub(const std::string& socket, int ports)
{
    // The returned reference stays good while other sockets are plugged, since a map does not move
    // its entries, and ends when unplug erases this one.
    Plugged& p = plugged_[socket];
    p = Plugged();
    p.syspath = syspath(socket);
    // Records name devices from /devices on, so the leading "/sys" is dropped; add_one puts it
    // back for its own keys.
    std::string dev = p.syspath.substr(4);
    std::string name = base_name(dev);
    add_one(fmt("P: %s\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\nE: PRODUCT=1a40/101/111\n"
                "A: idVendor=1a40\nA: idProduct=0101\nA: bcdDevice=0111\nA: busnum=%d\nA: devnum=%d\n"
                "A: devpath=%s\nA: maxchild=%d\nA: bDeviceClass=09\nA: bNumInterfaces= 1\n",
                dev.c_str(), controller_.bus, next_devnum_++, socket.c_str(), ports),
            &p);
    add_one(fmt("P: %s/%s:1.0\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nE: DRIVER=hub\n"
                "A: bInterfaceNumber=00\nA: bInterfaceClass=09\n",
                dev.c_str(), name.c_str()),
            &p);
    return p;
}

std::string Machine::hid_descriptor(unsigned usage_page, unsigned usage)
{
    std::string d;
    auto put = [&](std::initializer_list<unsigned> bytes) {
        for (unsigned b : bytes) d += (char)(unsigned char)b;
    };
    // Multi-byte items are little-endian: page 0xFF9C becomes 06 9C FF, page 0x0001 becomes 05 01.
    // Two bytes are the most written, so page and usage must fit in 16 bits.
    if (usage_page > 0xFF) put({0x06, usage_page & 0xFF, usage_page >> 8}); // Usage Page (2 bytes)
    else put({0x05, usage_page});
    if (usage > 0xFF) put({0x0A, usage & 0xFF, usage >> 8});
    else put({0x09, usage});
    // The maximum takes the two-byte form 26 FF 00 because a single FF would read as -1. The size
    // (8 bits) and count (0x40, 64) stay in force, so they serve both the input and the output.
    put({0xA1, 0x01,             // Collection (Application)
         0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x40, // 64 bytes 0..255
         0x09, 0x01, 0x81, 0x02, // Input
         0x09, 0x02, 0x91, 0x02, // Output
         0xC0});                 // End Collection
    return d;
}

std::string Machine::board_records(const std::string& base, const std::string& socket, const Board& b,
                                   Plugged* p)
{
    (void)socket;
    std::string name = base_name(base);
    bool boot = b.pid == PID_BOOTLOADER;
    int seremu = -1; // the emulated-serial interface, by product id
    switch (b.pid) {
    case 0x0482: case 0x0484: case 0x04D4: seremu = 2; break;
    case 0x0485: case 0x0486: case 0x0488: case 0x04D0: case 0x04D1: case 0x04D3: seremu = 1; break;
    case 0x04D2: seremu = 0; break;
    }
    int interfaces = boot ? 1 : seremu >= 0 ? (b.pid == PID_DISK ? 3 : 2) : 2;
    std::string dev = base.substr(4);
    // An empty serial leaves the whole attribute line out, so a reader finds no attribute rather
    // than an empty one.
    std::string serial = b.serial.empty() ? "" : "A: serial=" + b.serial + "\n";
    // PRODUCT carries the ids without leading zeros and the attributes carry four digits: pid
    // 0x0483 with version 0x0280 gives "16c0/483/280", "0483" and "0280".
    add_one(fmt("P: %s\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\nE: PRODUCT=16c0/%x/%x\n"
                "A: idVendor=16c0\nA: idProduct=%04x\nA: bcdDevice=%04x\nA: busnum=%d\nA: devnum=%d\n"
                "A: devpath=%s\nA: bDeviceClass=%s\nA: bNumInterfaces=%2d\nA: speed=12\n%s",
                dev.c_str(), b.pid, b.ver, b.pid, b.ver, controller_.bus, next_devnum_++, socket.c_str(),
                boot ? "00" : seremu >= 0 ? "00" : "ef", interfaces, serial.c_str()),
            p);
    // Adds interface n and returns its path without "/sys", ready for the caller to hang child
    // devices from.
    auto iface = [&](int n, const char* cls, const char* driver) {
        std::string path = fmt("%s/%s:1.%d", dev.c_str(), name.c_str(), n);
        add_one(fmt("P: %s\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nE: DRIVER=%s\n"
                    "E: INTERFACE=%s/0/0\nA: bInterfaceNumber=%02x\nA: bInterfaceClass=%s\n",
                    path.c_str(), driver, cls, n, cls),
                p);
        return path;
    };
    auto attach = [&](const std::string& node) {
        if (!b.ioctl_handler) return;
        UMockdevIoctlBase* h = b.ioctl_handler(node);
        if (!h) return;
        GError* error = nullptr;
        if (!umockdev_testbed_attach_ioctl(tb_, node.c_str(), h, &error)) {
            std::fprintf(stderr, "testbed: attach %s: %s\n", node.c_str(), error ? error->message : "?");
            if (error) g_error_free(error);
        } else {
            // Only nodes whose handler was really attached are listed, so unplug detaches exactly
            // these.
            p->handled.push_back(node);
        }
        // The reference that the board's function returned is given up here, whether attaching
        // worked or not.
        g_object_unref(h);
    };
    // Adds a chain of three devices, each below the one before: the USB interface, the HID device
    // with its report descriptor, and the hidraw node.
    auto hid = [&](int n, unsigned page, unsigned usage) {
        std::string in = iface(n, "03", "usbhid");
        int id = next_hid_++;
        // Bus, vendor, product and a running number, as in 0003:16C0:0486.0001. The number keeps
        // two HID interfaces of the same board apart.
        std::string hdev = fmt("%s/0003:16C0:%04X.%04X", in.c_str(), b.pid, id);
        std::string desc = hid_descriptor(page, usage);
        std::string hex;
        for (unsigned char c : desc) hex += fmt("%02X", c);
        add_one(fmt("P: %s\nE: SUBSYSTEM=hid\nE: DRIVER=hid-generic\nE: HID_ID=0003:000016C0:%08X\n"
                    "E: HID_NAME=Quibex board\nH: report_descriptor=%s\n",
                    hdev.c_str(), b.pid, hex.c_str()),
                p);
        int minor = next_hidraw_++; // umockdev's own nodes cannot come back: never reused
        std::string node = fmt("/dev/hidraw%d", minor);
        attach(node);
        // The N: line has no "=contents", unlike those of the tty and the disk, so umockdev makes
        // an emulated node, the kind node_fd can reach.
        add_one(fmt("P: %s/hidraw/hidraw%d\nN: hidraw%d\nE: SUBSYSTEM=hidraw\nE: DEVNAME=%s\n"
                    "E: MAJOR=247\nE: MINOR=%d\nA: dev=247:%d\n",
                    hdev.c_str(), minor, minor, node.c_str(), minor, minor),
                p);
        p->hidraws.push_back(node);
    };
    if (boot) {
        // The board code travels as the usage: the default 37 makes a descriptor that starts 06 9C
        // FF 09 25.
        hid(0, 0xFF9C, b.code);
    } else if (seremu >= 0) {
        if (b.pid == PID_DISK) {
            std::string in = iface(0, "08", "usb-storage");
            // One number names the whole SCSI chain. The first disk has h = 0:
            // host0/target0:0:0/0:0:0:0/block/sda with minor 0; the next has h = 1, so sdb with
            // minor 16.
            int h = next_scsi_++;
            std::string host = fmt("%s/host%d", in.c_str(), h);
            std::string target = fmt("%s/target%d:0:0", host.c_str(), h);
            std::string sdev = fmt("%s/%d:0:0:0", target.c_str(), h);
            add_one(fmt("P: %s\nE: SUBSYSTEM=scsi\nE: DEVTYPE=scsi_host\n", host.c_str()), p);
            add_one(fmt("P: %s\nE: SUBSYSTEM=scsi\nE: DEVTYPE=scsi_target\n", target.c_str()), p);
            add_one(fmt("P: %s\nE: SUBSYSTEM=scsi\nE: DEVTYPE=scsi_device\nE: DRIVER=sd\n"
                        "A: vendor=Quibex  \nA: model=Disk            \nA: rev=0001\n",
                        sdev.c_str()),
                    p);
            std::string disk = fmt("sd%c", 'a' + h % 26);
            add_one(fmt("P: %s/block/%s\nN: %s=00\nE: SUBSYSTEM=block\nE: DEVTYPE=disk\nE: DEVNAME=/dev/%s\n"
                        "E: MAJOR=8\nE: MINOR=%d\nA: dev=8:%d\n",
                        sdev.c_str(), disk.c_str(), disk.c_str(), disk.c_str(), h * 16, h * 16),
                    p);
            p->block = "/dev/" + disk;
        }
        // The keyboard takes interface 0 when the emulated serial has 1, as on PID_SEREMU. On
        // PID_DISK storage has 0, so the keyboard gets 1, and the loop passes over 0 because it
        // matches neither.
        int keyboard = seremu == 1 ? 0 : 1;
        // Interfaces in number order, as the kernel adds them.
        for (int n = 0; n < interfaces; n++) {
            if (n == seremu) hid(n, 0xFFC9, 0x0004);
            else if (n == keyboard) hid(n, 0x0001, 0x0006);
        }
    } else {
        std::string comm = iface(0, "02", "cdc_acm");
        int n = 0;
        while (std::find(tty_used_.begin(), tty_used_.end(), n) != tty_used_.end()) n++;
        // The lowest free number is taken and unplug gives it back, so a board plugged in again
        // finds its old ttyACM name.
        tty_used_.push_back(n);
        std::string node = fmt("/dev/ttyACM%d", n);
        attach(node);
        // A plain-file node that the pty replaces; umockdev's own pty could not come back.
        add_one(fmt("P: %s/tty/ttyACM%d\nN: ttyACM%d=00\nE: SUBSYSTEM=tty\nE: DEVNAME=%s\nE: MAJOR=166\n"
                    "E: MINOR=%d\nA: dev=166:%d\n",
                    comm.c_str(), n, n, node.c_str(), n, n),
                p);
        int master = -1, slave = -1;
        char pts[128];
        if (openpty(&master, &slave, pts, nullptr, nullptr) == 0) {
            termios t;
            tcgetattr(slave, &t);
            // Raw mode passes bytes unchanged. In the default mode the terminal would echo what
            // the board sends and hold back a program's read until a newline.
            cfmakeraw(&t);
            tcsetattr(slave, TCSANOW, &t);
            close(slave); // the program's open reaches the pty by its name
            // A child program must not inherit the master: its copy would keep the line up after
            // unplug closes this one.
            fcntl(master, F_SETFD, FD_CLOEXEC);
            // The node's real place is under the testbed's root; a program's open of /dev/ttyACMn
            // is led there by the preload.
            std::string file = root_ + node;
            unlink(file.c_str());
            if (symlink(pts, file.c_str()) != 0) std::perror("testbed: symlink");
        }
        p->tty = node;
        // Stays -1 when openpty failed; the tty name is set all the same.
        p->tty_master = master;
        iface(1, "0a", "cdc_acm");
    }
    return base;
}

const Plugged& Machine::plug(const std::string& socket, const Board& board)
{
    Plugged& p = plugged_[socket];
    p = Plugged();
    p.syspath = syspath(socket);
    board_records(p.syspath, socket, board, &p);
    return p;
}

// Null when the socket is empty. The pointer is good until that socket is unplugged.
const Plugged* Machine::at(const std::string& socket) const
{
    auto it = plugged_.find(socket);
    return it == plugged_.end() ? nullptr : &it->second;
}

// The descriptor is only lent: unplug or the destructor closes it. An empty socket, a hub or a HID
// board gives -1.
int Machine::tty_master(const std::string& socket) const
{
    const Plugged* p = at(socket);
    return p ? p->tty_master : -1;
}

int Machine::node_fd(const std::string& devnode) const
{
    return umockdev_testbed_get_dev_fd(tb_, devnode.c_str());
}

int Machine::unplug(const std::string& socket)
{
    // The keys are collected first, since erasing entries during the walk would break the
    // iteration. The added dot makes "2" take "2.3" along but leave "20" alone.
    std::vector<std::string> gone;
    for (auto& kv : plugged_)
        if (kv.first == socket || kv.first.rfind(socket + ".", 0) == 0) gone.push_back(kv.first);
    if (gone.empty()) return 0;
    std::vector<std::string> devices, handled;
    for (const std::string& s : gone) {
        Plugged& p = plugged_[s];
        // Copied out before the entry is erased below, because the events and the detaching still
        // need them.
        handled.insert(handled.end(), p.handled.begin(), p.handled.end());
        // The line hangs up first, as when the cable is pulled.
        if (p.tty_master >= 0) close(p.tty_master);
        if (!p.tty.empty()) {
            int n = std::atoi(p.tty.c_str() + std::strlen("/dev/ttyACM"));
            tty_used_.erase(std::remove(tty_used_.begin(), tty_used_.end(), n), tty_used_.end());
        }
        devices.insert(devices.end(), p.devices.begin(), p.devices.end());
        plugged_.erase(s);
    }
    // Deepest first: a parent's removal would leave its children's nodes behind.
    std::sort(devices.begin(), devices.end(), [](const std::string& a, const std::string& b) {
        // A child's path contains its parent's and is therefore longer, so length alone puts
        // children first. The name settles ties, which keeps the order the same on each run.
        return a.size() > b.size() || (a.size() == b.size() && a > b);
    });
    for (const std::string& d : devices) umockdev_testbed_remove_device(tb_, d.c_str());
    for (const std::string& d : devices) {
        // sysfs can no longer tell what the device was, so the event carries the properties that
        // add_one saved; they are dropped once it is sent.
        send_event("remove", d, events_[d]);
        events_.erase(d);
    }
    for (const std::string& node : handled) {
        GError* error = nullptr;
        // A failed detach is ignored; its error is only freed.
        if (!umockdev_testbed_detach_ioctl(tb_, node.c_str(), &error) && error) g_error_free(error);
    }
    return 1;
}

// Takes away just the sysfs device and its saved properties. The tty's master, its number and the
// ioctl handlers stay until unplug.
int Machine::remove_one(const std::string& socket, const std::string& syspath)
{
    auto p = plugged_.find(socket);
    if (p == plugged_.end()) return 0;
    std::vector<std::string>& devices = p->second.devices;
    auto d = std::find(devices.begin(), devices.end(), syspath);
    if (d == devices.end()) return 0;
    devices.erase(d);
    umockdev_testbed_remove_device(tb_, syspath.c_str());
    send_event("remove", syspath, events_[syspath]);
    events_.erase(syspath);
    return 1;
}

void Machine::send_event(const std::string& action, const std::string& syspath,
                         const std::map<std::string, std::string>& properties)
{
    std::string props;
    // Each property ends in a NUL. It is built as a one-character string because a "\0" literal
    // would append nothing.
    auto put = [&](const std::string& k, const std::string& v) { props += k + "=" + v + std::string(1, '\0'); };
    put("ACTION", action);
    put("DEVPATH", syspath.substr(syspath.rfind("/sys", 0) == 0 ? 4 : 0));
    // These three are written by this function itself, so copies among the given properties would
    // appear twice.
    for (auto& kv : properties)
        if (kv.first != "ACTION" && kv.first != "DEVPATH" && kv.first != "SEQNUM") put(kv.first, kv.second);
    put("SEQNUM", std::to_string(seqnum_++));
    auto get = [&](const char* k) {
        auto it = properties.find(k);
        return it == properties.end() ? std::string() : it->second;
    };
    // libudev's netlink header (struct monitor_netlink_header).
    struct {
        char prefix[8];
        uint32_t magic, header_size, properties_off, properties_len, subsystem_hash, devtype_hash,
            bloom_hi, bloom_lo;
    } h{};
    // Eight bytes: the seven letters and the closing NUL.
    std::memcpy(h.prefix, "libudev", 8);
    // The magic and the hashes are big-endian, while the sizes and offsets stay in host order.
    h.magic = htobe32(0xfeedcafe);
    h.header_size = sizeof h;
    // The properties follow the header directly. It is 40 bytes: the 8-byte prefix and eight
    // 32-bit fields.
    h.properties_off = sizeof h;
    h.properties_len = (uint32_t)props.size();
    h.subsystem_hash = htobe32(murmur2(get("SUBSYSTEM")));
    std::string devtype = get("DEVTYPE");
    // A zero hash stands for a device without a DEVTYPE.
    h.devtype_hash = devtype.empty() ? 0 : htobe32(murmur2(devtype));
    std::string msg((const char*)&h, sizeof h);
    msg += props;
    for (const std::string& path : event_sockets(root_)) {
        int s = connect_dgram(path);
        if (s < 0) continue;
        // The whole event goes out as one datagram. room_on does the waiting, so the send itself
        // must not block; a monitor still full after 10 s misses this event, and the others still
        // get theirs.
        if (room_on(s) && send(s, msg.data(), msg.size(), MSG_DONTWAIT) < 0)
            std::perror("testbed: event");
        close(s);
    }
}

} // namespace testbed
