// The port objects of quibex_discovery, kept per location as the last announcement made them,
// and the reports of entries as add and remove events while the client is in sync.
#include "discovery.h"

#include "pluggable/protocol.h"
#include "runtime/json_text.h"
#include "usb/board_ids.h"

#include <cstdio>
#include <map>

discovery_state discovery_mode = DISCOVERY_NEW;

// The port object of every entry not yet reported gone, by location.
static std::map<std::string, std::string> port_objects;

static std::string quoted(const char* text) { return "\"" + json_escape(text) + "\""; }

static std::string hex_id(unsigned v)
{
    char b[16];
    std::snprintf(b, sizeof b, "0x%04X", v & 0xFFFFu);
    return b;
}

std::string discovery_port_object(const port_entry& entry, const port_device& dev)
{
    std::string serial = std::to_string(dev.serial_number);
    std::string o = "{\"address\":" + quoted(entry.loc) + ",\"label\":" + quoted(entry.label) +
                    ",\"protocol\":\"Quibex\",\"protocolLabel\":\"Quibex Ports\",\"properties\":{\"vid\":" +
                    quoted(hex_id(dev.vid).c_str()) + ",\"pid\":" + quoted(hex_id(dev.pid).c_str()) +
                    ",\"serialNumber\":" + quoted(serial.c_str()) +
                    ",\"boardName\":" + quoted(board_name(entry.board_code)) + "}";
    // A serial number of 0 is none: such a board has no stable identity to give.
    if (dev.serial_number) o += ",\"hardwareId\":" + quoted(serial.c_str());
    return o + "}";
}

std::string discovery_port_array(void)
{
    std::string a = "[";
    for (const port_entry* e = port_list; e; e = e->next) {
        auto it = port_objects.find(e->loc);
        if (it == port_objects.end()) continue;
        if (a.size() > 1) a += ",";
        a += it->second;
    }
    return a + "]";
}

void discovery_sync_burst(void)
{
    for (const port_entry* e = port_list; e; e = e->next) {
        auto it = port_objects.find(e->loc);
        if (it != port_objects.end()) answer_write("{\"eventType\":\"add\",\"port\":" + it->second + "}");
    }
}

void port_entry_announced(const port_entry& entry, const port_device& dev)
{
    std::string& o = port_objects[entry.loc];
    o = discovery_port_object(entry, dev);
    if (discovery_mode == DISCOVERY_SYNC) answer_write("{\"eventType\":\"add\",\"port\":" + o + "}");
}

void port_entry_gone(const port_entry& entry)
{
    port_objects.erase(entry.loc);
    if (discovery_mode == DISCOVERY_SYNC)
        answer_write("{\"eventType\":\"remove\",\"port\":{\"address\":" + quoted(entry.loc) +
                     ",\"protocol\":\"Quibex\"}}");
}
