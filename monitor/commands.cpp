// The commands of quibex_monitor: HELLO first; DESCRIBE and CONFIGURE at any time after it;
// OPEN when no link is open, CLOSE when one is; QUIT at any time. A command out of order is
// answered with its own event type and an error; anything else with command_error.
#include "monitor.h"

#include "pluggable/protocol.h"
#include "runtime/run_log.h"
#include "serialcore/rings.h"
#include "serialcore/serial_port.h"
#include "usb/usb_registry.h"

#include <cstring>

static int hello_done = 0;
static char location[USB_LOC_SIZE];

// A location as the registry writes them: printable, without blanks, shorter than its field.
static int location_ok(const char* text, int length)
{
    if (length < 1 || length >= USB_LOC_SIZE) return 0;
    for (int i = 0; i < length; ++i)
        if ((unsigned char)text[i] <= 0x20 || (unsigned char)text[i] >= 0x7F) return 0;
    return 1;
}

static std::string open_link(const char* rest)
{
    const char* address = rest;
    int address_len = (int)std::strcspn(address, " \t");
    const char* loc = address + address_len;
    while (*loc == ' ' || *loc == '\t') ++loc;
    int loc_len = (int)std::strcspn(loc, " \t");
    const char* tail = loc + loc_len;
    while (*tail == ' ' || *tail == '\t') ++tail;
    if (address_len == 0 || loc_len == 0 || *tail) return answer_error("open", "Invalid OPEN command");
    int port = parse_listener_address(address, address_len);
    if (!port) return answer_error("open", "Only a listener on 127.0.0.1 can be opened");
    if (!location_ok(loc, loc_len)) return answer_error("open", "Invalid port address");
    if (link_is_open()) return answer_error("open", "Port already opened");
    if (!link_open(port)) return answer_error("open", "Unable to connect to the client");
    std::memcpy(location, loc, (size_t)loc_len);
    location[loc_len] = 0;
    log_echo("listening for location: %s\n", location);
    target_location = location;
    // The board may be there already: the scans announced it before the location was chosen.
    usb_announce_location(location);
    return answer_ok("open");
}

void monitor_end_session(const char* port_closed_message)
{
    if (!link_is_open()) return;
    link_close();
    port_close_now();
    target_location = "";
    xp_retry_count = 0;
    // Bytes of this session never reach the next one.
    ring_drop_waiting(&rx_ring);
    ring_drop_waiting(&tx_ring);
    if (port_closed_message)
        answer_write(std::string("{\"eventType\":\"port_closed\",\"message\":\"") + port_closed_message + "\"}");
}

int monitor_command(const char* line)
{
    char verb[COMMAND_VERB_MAX + 1];
    const char* rest;
    command_verb(line, verb, &rest);
    if (verb[0] == 0) return 1;  // a blank line asks nothing
    log_echo("command %s\n", verb);
    if (std::strcmp(verb, "QUIT") == 0) {
        monitor_end_session(nullptr);
        answer_write(answer_ok("quit"));
        return 0;
    }
    if (std::strcmp(verb, "HELLO") == 0) {
        int version = 0;
        if (hello_done) answer_write(answer_error("hello", "HELLO already received"));
        else if (!hello_arguments(rest, &version)) answer_write(answer_error("hello", "Invalid HELLO command"));
        else {
            hello_done = 1;
            answer_write(answer_hello());
        }
        return 1;
    }
    static const char* const known[][2] = {{"DESCRIBE", "describe"}, {"CONFIGURE", "configure"}, {"OPEN", "open"}, {"CLOSE", "close"}};
    const char* event = nullptr;
    for (auto& k : known)
        if (std::strcmp(verb, k[0]) == 0) event = k[1];
    if (!event) {
        answer_write(answer_unknown(verb));
        return 1;
    }
    if (!hello_done) {
        answer_write(answer_error(event, "HELLO must come first"));
        return 1;
    }
    if (std::strcmp(verb, "DESCRIBE") == 0) {
        answer_write(monitor_describe());
    } else if (std::strcmp(verb, "CONFIGURE") == 0) {
        answer_write(monitor_configure(rest));
    } else if (std::strcmp(verb, "OPEN") == 0) {
        answer_write(open_link(rest));
    } else if (!link_is_open()) {
        answer_write(answer_error("close", "Port not opened"));
    } else {
        monitor_end_session(nullptr);
        answer_write(answer_ok("close"));
    }
    return 1;
}
