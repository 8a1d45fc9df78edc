// The four JSON documents of quibex_ports, and its reports of the entries through them. Every
// string value is escaped, so that a location, label or port text holding a quote, a backslash
// or a control character still gives a document the IDE can parse; ordinary values come out
// exactly as the formats give them.
#include "json_docs.h"

#include "../usb/board_ids.h"

#include <cstdio>
#include <cstring>

// Four digits is a minimum width, not a limit: 0x5 gives "0005", while a wider value keeps all its
// digits. The largest 32-bit value needs eight digits, so the buffer has room.
static std::string hex4(unsigned v)
{
    char b[16];
    std::snprintf(b, sizeof b, "%04X", v);
    return b;
}

// At most ten digits, 4294967295, plus the terminator; a device without a serial number gives "0".
static std::string decimal(uint32_t v)
{
    char b[16];
    std::snprintf(b, sizeof b, "%u", (unsigned)v);
    return b;
}

// Location, label and board come from the stored entry, the ids and the serial number from the
// device just announced. The two serial numbers can differ, since the entry keeps the one first
// seen.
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
    // The label is put together afresh from the device here, not taken from entry.label as in the
    // flat form. It is escaped once, as a whole, when it goes into the document.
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

// With dialect 0 neither branch runs, so the scan made by list mode prints no documents and
// standard output holds only the lines of ports_print_list.
void port_entry_announced(const port_entry& entry, const port_device& dev)
{
    if (json_dialect == 1) emit_document(flat_add_document(entry, dev));
    else if (json_dialect == 2) emit_document(event_add_document(entry, dev));
}

void port_entry_gone(const port_entry& entry)
{
    if (json_dialect == 1) emit_document(flat_gone_document(entry));
    else if (json_dialect == 2) emit_document(event_gone_document(entry));
}

void ports_print_list(void)
{
    // Plain text, one entry per line in list order; nothing is escaped here, unlike in the
    // documents.
    for (port_entry* e = port_list; e; e = e->next) std::printf("%s %s\n", e->loc, e->label);
    std::fflush(stdout);
}

// The flat form applies when neither "-L" nor "-J2" is given.
int json_dialect = 1;

void emit_document(const std::string& doc)
{
    std::fwrite(doc.data(), 1, doc.size(), stdout);
    // Standard output is normally fully buffered on a pipe, so without the flush a document could
    // sit in the buffer while the main loop sleeps.
    std::fflush(stdout);
}
