// The registry's hooks of the serial relays: the only place where the board's port is opened,
// configured and closed, with the status lines the user sees on stderr.
#include "serial_port.h"

#include "platform/host_system.h"
#include "platform/os_error.h"
#include "platform/serial.h"
#include "runtime/loader_link.h"
#include "runtime/run_log.h"
#include "usb/board_ids.h"
#include "usb/open_refusal.h"
#include "usb/usb_registry.h"

#include <cstdio>
#include <cstring>

// Short name of the port that last failed to open; a successful open of any port clears it.
static char last_failed_port[LAST_FAILED_PORT_SIZE];
// The port text of the open port, for its "Disconnect" line when it is closed on request.
static char open_port_text[USB_PORT_SIZE];

static int is_target(const usb_device* rec) { return std::strcmp(rec->loc, target_location) == 0; }

// The defaults a COM port opens with: port_lines (9600 8N1 unless a front end changed them),
// binary, no flow control, DTR and RTS off.
static void set_port_defaults(const char* name)
{
    serial_config config;
    std::memset(&config, 0, sizeof config);
    unsigned size = SERIAL_CONFIG_SIZE;
    // A failure here only skips the defaults; usb_add still goes on to open the port.
    if (!serial_get_default_config(name, &config, &size)) {
        log_echo("GetDefaultCommConfig fail\n");
        return;
    }
    log_echo("GetDefaultCommConfig success\n");
    serial_dcb& d = config.dcb;
    d.baud_rate = port_lines.baud_rate;
    d.f_binary = 1;
    d.f_parity = d.f_outx_cts_flow = d.f_outx_dsr_flow = 0;
    d.f_dtr_control = 0;
    d.f_dsr_sensitivity = 0;
    d.f_tx_continue_on_xoff = 1;
    d.f_outx = d.f_inx = d.f_error_char = d.f_null = 0;
    d.f_rts_control = 0;
    d.f_abort_on_error = 0;
    d.byte_size = port_lines.byte_size;
    d.parity = port_lines.parity;
    d.stop_bits = port_lines.stop_bits;
    if (serial_set_default_config(name, &config, SERIAL_CONFIG_SIZE)) log_echo("SetDefaultCommConfig success\n");
    else log_echo("SetDefaultCommConfig fail\n");
}

// Reads return what has come within 16 ms; writes have no timeout.
static void set_port_lines(device_file* port)
{
    serial_timeouts t;
    if (serial_get_timeouts(port, &t)) {
        t.read_interval = 0xFFFFFFFFu;
        t.read_total_multiplier = 0;
        t.read_total_constant = 16;
        t.write_total_multiplier = 0;
        t.write_total_constant = 0;
        serial_set_timeouts(port, &t);
    } else {
        log_echo("no GetCommTimeouts\n");
    }
    // The defaults keep both lines off while the port opens; they are raised only now.
    serial_escape(port, SERIAL_SETDTR);
    serial_escape(port, SERIAL_SETRTS);
}

// Opens a port only for the device at target_location, and only while no other port is open. After
// a refused open port_handle stays null, so a later call for the same device can try again.
void usb_add(usb_device* rec)
{
    log_echo("usb_add: %s\n", rec->loc);
    if (rec->port[0] == 0 || std::strcmp(rec->port, "[no_device]") == 0) {
        log_echo("ignoring partial USB device discovery (Windows XP issue?)\n");
        // The target is present but has no usable port yet, so more retry passes are granted; a
        // successful open sets the count back to zero.
        if (is_target(rec)) xp_retry_count += XP_RETRY_PASSES;
        return;
    }
    if (rec->vid == QUIBEX_VID && rec->pid == BOOTLOADER_PID) return;
    if (port_handle || !is_target(rec)) {
        loader_upload_log();
        return;
    }
    char translated[USB_PORT_SIZE];
    // The path replaces the port text in the record itself, so the open and the log lines after it
    // use the translated form.
    if (host_port_device_path(rec->port, translated, sizeof translated)) {
        log_echo("translate \"%s\" -> \"%s\"\n", rec->port, translated);
        std::memcpy(rec->port, translated, sizeof translated);
    }
    // A negative result means no emulated serial interface, so the device is handled as a COM
    // port.
    int is_com = emulated_serial_interface(rec->vid, rec->pid) < 0;
    const char* name = short_port_name(rec->port);
    // The defaults are stored under the port's name, so they must be set before the open that
    // takes them up.
    if (is_com) set_port_defaults(name);
    port_handle = device_open(rec->port, 0, DEVICE_FLAG_OVERLAPPED | DEVICE_FLAG_NO_BUFFERING);
    if (!port_handle) {
        // Read at once, since the output calls below could change the last error.
        unsigned code = os_last_error();
        std::fprintf(stderr, "Unable to open %s\n", name);
        std::fflush(stderr);
        log_printf("Unable to open %s\n", name);
        std::snprintf(last_failed_port, sizeof last_failed_port, "%s", name);
        usb_open_refused(rec->port, code);
        loader_upload_log();
        return;
    }
    const char* type = usb_type_name(rec->vid, rec->pid, rec->ver);
    std::fprintf(stderr, "Opened %s %s\n", name, type);
    std::fflush(stderr);
    log_printf("Opened %s %s\n", rec->port, type);
    // If COM5 failed and now opens, the user is told so; if COM7 opens instead, the old failure is
    // forgotten without a message.
    if (last_failed_port[0] && std::strcmp(last_failed_port, name) == 0) {
        std::fprintf(stderr, "Now able to open %s (Windows said this port was ready before it was actually ready...)",
                     name);
        std::fflush(stderr);
    }
    last_failed_port[0] = 0;
    // Kept because port_close_now has no device record to take the text from.
    std::snprintf(open_port_text, sizeof open_port_text, "%s", rec->port);
    if (is_com) {
        // The port I/O chooses by this flag between a byte stream and fixed-size reports, so it
        // must be set before port_wait_list starts a transfer.
        port_is_emulated = 0;
        set_port_lines(port_handle);
    } else {
        port_is_emulated = 1;
    }
    xp_retry_count = 0;
    loader_upload_log();
}

// Needs an open port. The null handle makes port_wait_list offer no events, the pending flags are
// cleared because their transfers belonged to the closed handle, and port_io_resume keeps this
// port's failures from stopping the next one.
static void close_port(const char* port_text)
{
    device_close(port_handle);
    port_handle = nullptr;
    read_pending = write_pending = 0;
    port_io_resume();
    std::fprintf(stderr, "Disconnect %s\n", short_port_name(port_text));
    std::fflush(stderr);
    log_printf("Disconnect %s\n", port_text);
}

void usb_remove(usb_device* rec)
{
    log_echo("usb_remove: %s\n", rec->loc);
    if (port_handle && is_target(rec)) close_port(rec->port);
    loader_upload_log();
}

void port_close_now(void)
{
    if (port_handle) close_port(open_port_text);
}
