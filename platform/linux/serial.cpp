// COM configuration of a tty: the DCB's line settings as termios, DTR and RTS as modem-line
// requests, the default configuration kept per port name for the port's next open, and the
// COM timeouts kept for the shared engine.
#include "../serial.h"
#include "../os_error.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "device_file_linux.h"
#include "linux_error.h"
#include "tty_rate.h"

static const unsigned ERR_INVALID_FUNCTION = 1, ERR_INVALID_PARAMETER = 87, ERR_INSUFFICIENT_BUFFER = 122;

static std::mutex defaults_lock;
static std::map<std::string, serial_config>& defaults()
{
    static std::map<std::string, serial_config> table;
    return table;
}

int serial_default_for(const char* name, serial_config* config)
{
    std::lock_guard<std::mutex> guard(defaults_lock);
    auto it = defaults().find(name);
    if (it == defaults().end()) return 0;
    *config = it->second;
    return 1;
}

static bool is_port(device_file* f)
{
    if (f && !f->hid) return true;
    os_set_last_error(f ? ERR_INVALID_FUNCTION : 6);
    return false;
}

static void fill_system_record(serial_config* c, unsigned* size)
{
    std::memset(c->system, 0, sizeof c->system);
    unsigned cb = SERIAL_CONFIG_SIZE;
    std::memcpy(c->system, &cb, 4);
    if (size) *size = SERIAL_CONFIG_SIZE;
}

// The driver's default for a port no one configured: 9600 baud, 8 data bits, no parity, one
// stop bit, binary, DTR and RTS on.
static serial_dcb factory_dcb(void)
{
    serial_dcb d{};
    d.baud_rate = 9600;
    d.f_binary = 1;
    d.f_dtr_control = d.f_rts_control = 1;
    d.f_tx_continue_on_xoff = 1;
    d.byte_size = 8;
    return d;
}

int serial_get_default_config(const char* name, serial_config* config, unsigned* size)
{
    if (!name || access(name, F_OK) != 0) {
        os_set_last_error(2);
        return 0;
    }
    if (*size < SERIAL_CONFIG_SIZE) {
        *size = SERIAL_CONFIG_SIZE;
        os_set_last_error(ERR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (!serial_default_for(name, config)) {
        config->dcb = factory_dcb();
        fill_system_record(config, nullptr);
    }
    *size = SERIAL_CONFIG_SIZE;
    return 1;
}

int serial_set_default_config(const char* name, const serial_config* config, unsigned size)
{
    if (!config || size < SERIAL_CONFIG_SIZE) {
        os_set_last_error(ERR_INVALID_PARAMETER);
        return 0;
    }
    if (!name || access(name, F_OK) != 0) {
        os_set_last_error(2);
        return 0;
    }
    std::lock_guard<std::mutex> guard(defaults_lock);
    defaults()[name] = *config;
    return 1;
}

static int modem_line(device_file* f, int line, bool on)
{
    int bits = line;
    if (ioctl(f->io.fd, on ? TIOCMBIS : TIOCMBIC, &bits) == 0) return 1;
    os_set_last_error(linux_error_code(errno));
    return 0;
}

int serial_apply_dcb(device_file* f, const serial_dcb& d)
{
    termios t;
    if (tcgetattr(f->io.fd, &t) != 0) {
        os_set_last_error(linux_error_code(errno));
        return 0;
    }
    t.c_cflag &= ~(tcflag_t)(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    t.c_cflag |= d.byte_size == 5 ? CS5 : d.byte_size == 6 ? CS6 : d.byte_size == 7 ? CS7 : CS8;
    // Parity: 0 none, 1 odd, 2 even, 3 mark, 4 space.
    if (d.parity >= 1 && d.parity <= 4) t.c_cflag |= PARENB;
    if (d.parity == 1 || d.parity == 3) t.c_cflag |= PARODD;
    if (d.parity >= 3 && d.parity <= 4) t.c_cflag |= CMSPAR;
    if (d.stop_bits) t.c_cflag |= CSTOPB;
    if (d.f_outx_cts_flow || d.f_rts_control == 2) t.c_cflag |= CRTSCTS;
    t.c_iflag &= ~(tcflag_t)(IXON | IXOFF | IXANY);
    if (d.f_outx) t.c_iflag |= IXON;
    if (d.f_inx) t.c_iflag |= IXOFF;
    if (tcsetattr(f->io.fd, TCSANOW, &t) != 0 || !tty_set_rate(f->io.fd, d.baud_rate)) {
        os_set_last_error(linux_error_code(errno));
        return 0;
    }
    // The driver moves DTR and RTS when their control changes, as SetCommState does; the lines
    // set by EscapeCommFunction in between stay as they are otherwise. A line request the
    // driver refuses leaves the rate and framing set (the escape calls' results are not fatal
    // to the callers either), so a port without modem lines still opens.
    if (d.f_dtr_control != f->dcb.f_dtr_control && d.f_dtr_control != 2)
        (void)modem_line(f, TIOCM_DTR, d.f_dtr_control == 1);
    if (d.f_rts_control != f->dcb.f_rts_control && d.f_rts_control < 2)
        (void)modem_line(f, TIOCM_RTS, d.f_rts_control == 1);
    f->dcb = d;
    return 1;
}

int serial_get_config(device_file* f, serial_config* config, unsigned* size)
{
    if (!is_port(f)) return 0;
    if (*size < SERIAL_CONFIG_SIZE) {
        *size = SERIAL_CONFIG_SIZE;
        os_set_last_error(ERR_INSUFFICIENT_BUFFER);
        return 0;
    }
    termios t;
    serial_dcb d = f->dcb;
    if (tcgetattr(f->io.fd, &t) != 0 || !tty_get_rate(f->io.fd, &d.baud_rate)) {
        os_set_last_error(linux_error_code(errno));
        return 0;
    }
    tcflag_t bits = t.c_cflag & CSIZE;
    d.byte_size = bits == CS5 ? 5 : bits == CS6 ? 6 : bits == CS7 ? 7 : 8;
    if (!(t.c_cflag & PARENB)) d.parity = 0;
    else if (t.c_cflag & CMSPAR) d.parity = (t.c_cflag & PARODD) ? 3 : 4;
    else d.parity = (t.c_cflag & PARODD) ? 1 : 2;
    d.f_parity = (t.c_cflag & PARENB) ? d.f_parity : 0;
    d.stop_bits = (t.c_cflag & CSTOPB) ? 2 : 0;
    d.f_outx_cts_flow = (t.c_cflag & CRTSCTS) ? 1 : 0;
    d.f_outx = (t.c_iflag & IXON) ? 1 : 0;
    d.f_inx = (t.c_iflag & IXOFF) ? 1 : 0;
    config->dcb = d;
    fill_system_record(config, size);
    return 1;
}

int serial_set_config(device_file* f, const serial_config* config, unsigned size)
{
    if (!is_port(f)) return 0;
    if (!config || size < SERIAL_CONFIG_SIZE) {
        os_set_last_error(ERR_INVALID_PARAMETER);
        return 0;
    }
    return serial_apply_dcb(f, config->dcb);
}

int serial_get_timeouts(device_file* f, serial_timeouts* t)
{
    if (!is_port(f)) return 0;
    *t = device_io_get_timeouts(f->io);
    return 1;
}

int serial_set_timeouts(device_file* f, const serial_timeouts* t)
{
    if (!is_port(f)) return 0;
    device_io_set_timeouts(f->io, *t);
    return 1;
}

int serial_escape(device_file* f, unsigned function)
{
    if (!is_port(f)) return 0;
    switch (function) {
    case SERIAL_SETDTR: return modem_line(f, TIOCM_DTR, true);
    case SERIAL_CLRDTR: return modem_line(f, TIOCM_DTR, false);
    case SERIAL_SETRTS: return modem_line(f, TIOCM_RTS, true);
    case SERIAL_CLRRTS: return modem_line(f, TIOCM_RTS, false);
    default: os_set_last_error(ERR_INVALID_PARAMETER); return 0;
    }
}
