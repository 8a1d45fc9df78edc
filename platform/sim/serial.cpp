// COM configuration on the simulated PC. The host keeps the DCB; the line settings are also
// applied to the pseudo-terminal, where the board reads them.
#include "../serial.h"
#include "../os_error.h"

#include <cstdlib>
#include <cstring>
#include <termios.h>

#include "device_file_sim.h"

// Carries COM settings between a serial_config and the host as key=value words, with this one
// table naming the fields for both directions. Reading parses a reply into a cleared config;
// writing lists the table's fields after the request's verb. Default configs are addressed by port
// name, the settings of an open port through its handle. Timeouts stay in the handle's io state
// and do not reach the host.
static const struct { const char* key; unsigned serial_dcb::*field; } dcb_fields[] = {
    {"baud", &serial_dcb::baud_rate},         {"binary", &serial_dcb::f_binary},
    {"parity_check", &serial_dcb::f_parity},  {"outx_cts", &serial_dcb::f_outx_cts_flow},
    {"outx_dsr", &serial_dcb::f_outx_dsr_flow}, {"dtr_control", &serial_dcb::f_dtr_control},
    {"dsr_sens", &serial_dcb::f_dsr_sensitivity}, {"tx_continue", &serial_dcb::f_tx_continue_on_xoff},
    {"outx", &serial_dcb::f_outx},            {"inx", &serial_dcb::f_inx},
    {"error_char", &serial_dcb::f_error_char}, {"null", &serial_dcb::f_null},
    {"rts_control", &serial_dcb::f_rts_control}, {"abort", &serial_dcb::f_abort_on_error},
    {"bytesize", &serial_dcb::byte_size},     {"parity", &serial_dcb::parity},
    {"stop", &serial_dcb::stop_bits},
};

static void dcb_from_words(const std::vector<std::string>& words, serial_config* c, unsigned* size)
{
    // Clearing first means that a field the reply leaves out reads as 0 and not as whatever the
    // caller's memory held.
    std::memset(c, 0, sizeof *c);
    for (const std::string& w : words) {
        // In "baud=9600" eq is 4, so the key is the first 4 characters and the number starts at
        // index 5. The whole key must match, which keeps "parity" apart from "parity_check". Words
        // without '=' and unknown keys are skipped.
        size_t eq = w.find('=');
        if (eq == std::string::npos) continue;
        for (const auto& d : dcb_fields)
            if (w.compare(0, eq, d.key) == 0) c->dcb.*d.field = (unsigned)std::strtoul(w.c_str() + eq + 1, nullptr, 10);
    }
    unsigned cb = SERIAL_CONFIG_SIZE;
    std::memcpy(c->system, &cb, 4);
    if (size) *size = SERIAL_CONFIG_SIZE;
}

static std::vector<std::string> dcb_words(const char* op, const char* name, const serial_config* c)
{
    std::vector<std::string> w{op};
    // Null leaves the name out, as for an open handle. An empty name is still pushed, so the
    // settings keep their place after it.
    if (name) w.push_back(name);
    for (const auto& d : dcb_fields) w.push_back(std::string(d.key) + "=" + std::to_string(c->dcb.*d.field));
    return w;
}

int serial_get_default_config(const char* name, serial_config* config, unsigned* size)
{
    simpc_reply r;
    if (!simpc_request({"defconfig", name ? name : ""}, r) || !r.ok) {
        // Without a host the error number is 0, so the caller sees 2; a number sent by the host is
        // passed on.
        os_set_last_error(r.error ? r.error : 2);
        return 0;
    }
    // The needed size is written back before failing, so the caller can try again with enough
    // room. The config is not touched.
    if (*size < SERIAL_CONFIG_SIZE) {
        *size = SERIAL_CONFIG_SIZE;
        os_set_last_error(122);
        return 0;
    }
    dcb_from_words(r.words, config, size);
    return 1;
}

int serial_set_default_config(const char* name, const serial_config* config, unsigned size)
{
    if (size < SERIAL_CONFIG_SIZE) {
        os_set_last_error(87);
        return 0;
    }
    simpc_reply r;
    if (!simpc_request(dcb_words("setdefconfig", name ? name : "", config), r) || !r.ok) {
        os_set_last_error(r.error ? r.error : 2);
        return 0;
    }
    return 1;
}

int serial_get_config(device_file* f, serial_config* config, unsigned* size)
{
    simpc_reply r;
    if (!device_file_request(f, {"getconfig"}, r)) return 0;
    if (*size < SERIAL_CONFIG_SIZE) {
        *size = SERIAL_CONFIG_SIZE;
        os_set_last_error(122);
        return 0;
    }
    dcb_from_words(r.words, config, size);
    return 1;
}

// Termios wants its own constants, not plain rates. A rate outside the list, such as 14400, sets
// the terminal to B9600, while the host still receives 14400 in the setconfig words.
static speed_t speed_of(unsigned baud)
{
    switch (baud) {
    case 134: return B134;
    case 300: return B300;
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    default: return B9600;
    }
}

int serial_set_config(device_file* f, const serial_config* config, unsigned size)
{
    if (!f || f->hid || size < SERIAL_CONFIG_SIZE) {
        os_set_last_error(87);
        return 0;
    }
    termios t;
    // When the terminal's attributes cannot be read this step is skipped; the host's answer alone
    // decides the result.
    if (tcgetattr(f->io.fd, &t) == 0) {
        cfsetspeed(&t, speed_of(config->dcb.baud_rate));
        // CSIZE is a field of several bits, so the old size must be cleared before the new one is
        // added, or the two would mix. A byte size other than 5, 6 or 7 becomes CS8.
        t.c_cflag &= ~(tcflag_t)(CSIZE | PARENB | CSTOPB);
        t.c_cflag |= config->dcb.byte_size == 7 ? CS7 : config->dcb.byte_size == 6 ? CS6 : config->dcb.byte_size == 5 ? CS5 : CS8;
        if (config->dcb.parity) t.c_cflag |= PARENB;
        if (config->dcb.stop_bits) t.c_cflag |= CSTOPB;
        tcsetattr(f->io.fd, TCSANOW, &t);
    }
    simpc_reply r;
    return device_file_request(f, dcb_words("setconfig", nullptr, config), r) ? 1 : 0;
}

int serial_get_timeouts(device_file* f, serial_timeouts* t)
{
    // HID handles are refused, since these timeouts belong to COM ports. The values come from the
    // handle's io state, without a request.
    if (!f || f->hid) {
        os_set_last_error(1);
        return 0;
    }
    *t = device_io_get_timeouts(f->io);
    return 1;
}

int serial_set_timeouts(device_file* f, const serial_timeouts* t)
{
    if (!f || f->hid) {
        os_set_last_error(1);
        return 0;
    }
    device_io_set_timeouts(f->io, *t);
    return 1;
}

int serial_escape(device_file* f, unsigned function)
{
    simpc_reply r;
    return device_file_request(f, {"escape", std::to_string(function)}, r) ? 1 : 0;
}
