// Sequences of command lines: the discovery's commands in any order and form, and the
// monitor's CONFIGURE, over lines as the command reader hands them out (at most
// COMMAND_LINE_MAX bytes, no zero byte). The parts of one line are the pluggable_protocol
// target's.
//
// Input: lines separated by line feeds.
#include "check.h"

#include "discovery/discovery.h"
#include "monitor/monitor.h"
#include "pluggable/command_input.h"
#include "pluggable/protocol.h"
#include "serialcore/serial_port.h"
#include "usb/usb_registry.h"

#include <cstdint>
#include <cstring>
#include <string>

// The registry's hooks are not reached here.
void usb_add(usb_device*) {}
void usb_remove(usb_device*) {}

namespace {

void one_line(const char* line, int len)
{
    discovery_command(line);
    CHECK(discovery_mode >= DISCOVERY_NEW && discovery_mode <= DISCOVERY_SYNC);

    char verb[COMMAND_VERB_MAX + 1];
    const char* rest;
    command_verb(line, verb, &rest);
    CHECK(rest >= line && rest <= line + len);

    port_line_settings before = port_lines;
    std::string answer = monitor_configure(rest);
    CHECK(answer.find("\"eventType\":\"configure\"") != std::string::npos);
    // A refused CONFIGURE changes nothing.
    if (answer.find("\"error\":true") != std::string::npos) CHECK(std::memcmp(&before, &port_lines, sizeof before) == 0);
    CHECK(port_lines.baud_rate != 134);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ports_reset();
    discovery_mode = DISCOVERY_NEW;
    port_lines = port_line_settings{9600, 8, 0, 0};
    static char line[COMMAND_LINE_MAX + 1];
    size_t at = 0;
    while (at < size) {
        size_t end = at;
        while (end < size && data[end] != '\n') ++end;
        size_t len = end - at;
        // The reader drops over-long lines and lines with a zero byte whole.
        if (len <= COMMAND_LINE_MAX && !std::memchr(data + at, 0, len)) {
            std::memcpy(line, data + at, len);
            line[len] = 0;
            one_line(line, (int)len);
        }
        at = end + 1;
    }
    return 0;
}
