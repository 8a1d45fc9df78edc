// The four JSON documents of quibex_ports. Every string value is escaped, so that a location,
// label or port text holding a quote, a backslash or a control character still gives a
// document the IDE can parse; ordinary values come out exactly as the formats give them.
#include "json_docs.h"

#include "../usb/board_ids.h"

#include <cstdio>
#include <cstring>

std::string json_escape(const char* text)
{
    std::string out;
    for (const unsigned char* p = (const unsigned char*)text; *p; ++p) {
        unsigned char c = *p;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char u[8];
                std::snprintf(u, sizeof u, "\\u%04X", c);
                out += u;
            } else {
                out += (char)c;
            }
        }
    }
    return out;
}

std::string port_display_name(const char* port)
{
    if (std::strncmp(port, "\\\\?\\", 4) == 0) port += 4;
    return std::string(port, strnlen(port, PORT_DISPLAY_NAME_MAX));
}

static std::string hex4(unsigned v)
{
    char b[16];
    std::snprintf(b, sizeof b, "%04X", v);
    return b;
}

static std::string decimal(uint32_t v)
{
    char b[16];
    std::snprintf(b, sizeof b, "%u", (unsigned)v);
    return b;
}

std::string flat_add_document(const port_entry& entry, const port_device& dev)
{
    return "{\n"
           "  \"address\": \"" + json_escape(entry.loc) + "\",\n"
           "  \"online\": true,\n"
           "  \"label\": \"" + json_escape(entry.label) + "\",\n"
           "  \"vid\": \"" + hex4(dev.vid) + "\",\n"
           "  \"pid\": \"" + hex4(dev.pid) + "\",\n"
           "  \"iserial\": \"" + decimal(dev.serial_number) + "\",\n"
           "  \"boardName\": \"" + json_escape(board_name(entry.board_code)) + "\",\n"
           "  \"protocol\": \"Quibex\"\n"
           "}\n";
}

std::string flat_gone_document(const port_entry& entry)
{
    return "{\n"
           "  \"address\": \"" + json_escape(entry.loc) + "\",\n"
           "  \"online\": false\n"
           "}\n";
}

std::string event_add_document(const port_entry& entry, const port_device& dev)
{
    std::string label = port_display_name(dev.port) + " " + usb_type_name(dev.vid, dev.pid, dev.ver);
    return "{\n"
           "  \"eventType\": \"add\",\n"
           "  \"port\": {\n"
           "    \"address\": \"" + json_escape(entry.loc) + "\",\n"
           "    \"protocol\": \"Quibex\",\n"
           "    \"protocolLabel\": \"Quibex Ports\",\n"
           "    \"boardName\": \"" + json_escape(board_name(entry.board_code)) + "\",\n"
           "    \"label\": \"" + json_escape(label.c_str()) + "\",\n"
           "    \"identificationPrefs\": {\n"
           "    },\n"
           "    \"prefs\": {\n"
           "      \"vendorId\": \"" + hex4(dev.vid) + "\",\n"
           "      \"productId\": \"" + hex4(dev.pid) + "\",\n"
           "      \"serialNumber\": \"" + decimal(dev.serial_number) + "\"\n"
           "    },\n"
           "    \"online\": \"true\"\n"
           "  }\n"
           "}\n";
}

std::string event_gone_document(const port_entry& entry)
{
    return "{\n"
           "  \"eventType\": \"remove\",\n"
           "  \"port\": {\n"
           "    \"address\": \"" + json_escape(entry.loc) + "\",\n"
           "    \"online\": \"false\"\n"
           "  }\n"
           "}\n";
}

void emit_document(const std::string& doc)
{
    std::fwrite(doc.data(), 1, doc.size(), stdout);
    std::fflush(stdout);
}
