// The line settings a COM board's port opens with, as DESCRIBE offers them and CONFIGURE
// chooses among them. 134 baud is not offered: that rate sends a board into its bootloader.
// An emulated-serial board has no line settings; its values are kept for a COM board.
#include "monitor.h"

#include "pluggable/protocol.h"
#include "platform/serial.h"
#include "runtime/run_log.h"
#include "serialcore/serial_port.h"

#include <cstdio>
#include <cstring>
#include <string>

struct setting_value {
    const char* text;
    unsigned value;
};

// One parameter of the protocol: its name in commands, its label for the IDE, and the values it
// may take. The member pointer says which field of port_lines it sets, so the same loops serve all
// the settings.
struct line_setting {
    const char* name;
    const char* label;
    unsigned port_line_settings::*field;
    const setting_value* values;
    int count;
};

static const setting_value bauds[] = {
    {"300", 300},       {"1200", 1200},     {"2400", 2400},       {"4800", 4800},       {"9600", 9600},
    {"19200", 19200},   {"38400", 38400},   {"57600", 57600},     {"115200", 115200},   {"230400", 230400},
    {"250000", 250000}, {"500000", 500000}, {"1000000", 1000000}, {"2000000", 2000000},
};
static const setting_value data_bits[] = {{"5", 5}, {"6", 6}, {"7", 7}, {"8", 8}};
static const setting_value parities[] = {{"none", 0}, {"odd", 1}, {"even", 2}};
// Text and stored value differ here: "1" is kept as 0 and "2" as 2, the codes that go unchanged
// into dcb.stop_bits.
static const setting_value stop_bits[] = {{"1", 0}, {"2", 2}};

// Works on true arrays only; given a pointer it would yield a wrong count.
#define COUNT(a) (int)(sizeof a / sizeof a[0])
static const line_setting settings[] = {
    {"baudrate", "Baudrate", &port_line_settings::baud_rate, bauds, COUNT(bauds)},
    {"bits", "Data bits", &port_line_settings::byte_size, data_bits, COUNT(data_bits)},
    {"parity", "Parity", &port_line_settings::parity, parities, COUNT(parities)},
    {"stop_bits", "Stop bits", &port_line_settings::stop_bits, stop_bits, COUNT(stop_bits)},
};

// Turns the stored number back into the text offered for it, so parity 2 reads as "even". A number
// the table lacks reads as the first entry.
static const char* selected_text(const line_setting& s)
{
    for (int i = 0; i < s.count; ++i)
        if (s.values[i].value == port_lines.*s.field) return s.values[i].text;
    return s.values[0].text;
}

std::string monitor_describe(void)
{
    // Stays empty for an open emulated-serial board, which leaves configuration_parameters as an
    // empty object. With no port open, all the settings are described.
    std::string params;
    // An open emulated-serial board: nothing to set.
    if (!(port_handle && port_is_emulated)) {
        for (const line_setting& s : settings) {
            if (!params.empty()) params += ",";
            params += std::string("\"") + s.name + "\":{\"label\":\"" + s.label + "\",\"type\":\"enum\",\"values\":[";
            for (int i = 0; i < s.count; ++i) params += std::string(i ? "," : "") + "\"" + s.values[i].text + "\"";
            params += std::string("],\"selected\":\"") + selected_text(s) + "\"}";
        }
    }
    return "{\"eventType\":\"describe\",\"message\":\"OK\",\"port_description\":{\"protocol\":\"Quibex\","
           "\"configuration_parameters\":{" + params + "}}}";
}

// The open COM port takes the new settings at once; a later open takes them as its defaults.
static int apply_to_open_port(void)
{
    // Nothing to apply counts as success, so CONFIGURE can be answered with OK before any port is
    // open.
    if (!port_handle || port_is_emulated) return 1;
    serial_config config;
    std::memset(&config, 0, sizeof config);
    unsigned size = SERIAL_CONFIG_SIZE;
    // The current configuration is read first so that only the four fields below change and the
    // rest goes back as it was.
    if (!serial_get_config(port_handle, &config, &size)) return 0;
    config.dcb.baud_rate = port_lines.baud_rate;
    config.dcb.byte_size = port_lines.byte_size;
    config.dcb.parity = port_lines.parity;
    config.dcb.stop_bits = port_lines.stop_bits;
    return serial_set_config(port_handle, &config, SERIAL_CONFIG_SIZE);
}

std::string monitor_configure(const char* rest)
{
    char name[32], value[32], extra[2];
    // The third conversion is there to catch a surplus word: "baudrate 9600" converts two items
    // and passes, "baudrate 9600 x" converts three and "baudrate" one, and both are refused. The
    // widths of 31 leave room for the terminating zero.
    if (std::sscanf(rest, "%31s %31s %1s", name, value, extra) != 2)
        return answer_error("configure", "Invalid CONFIGURE command");
    for (const line_setting& s : settings) {
        if (std::strcmp(s.name, name) != 0) continue;
        for (int i = 0; i < s.count; ++i) {
            // Values are compared as text, not as numbers, so "09600" is refused although it
            // equals 9600.
            if (std::strcmp(s.values[i].text, value) != 0) continue;
            // Stored before the call below, since apply_to_open_port takes its values from
            // port_lines.
            port_lines.*s.field = s.values[i].value;
            log_echo("configure %s %s\n", name, value);
            if (!apply_to_open_port()) return answer_error("configure", "Unable to set the open port's lines");
            return answer_ok("configure");
        }
        // The name was known but no value matched; an unknown name falls through to the last
        // answer instead.
        return answer_error("configure", "Invalid value for " + std::string(s.name));
    }
    return answer_error("configure", "Invalid configuration parameter");
}
