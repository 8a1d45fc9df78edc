/*
 * Turns the text the programs print into the values the steps compare. Text is first cut into
 * lines; event documents are then gathered from those lines and their fields picked out by key,
 * while a list-mode line is split at its blanks and brackets. Nothing is kept between calls, so a
 * caller can parse a growing output again from its start.
 */
#include "check.h"

namespace {

// The value of "key": "value" in a document; values are written verbatim, so the next
// double quote ends it.
std::string value_of(const std::string& doc, const std::string& key)
{
    const std::string opening = "\"" + key + "\": \"";
    size_t at = doc.find(opening);
    if (at == std::string::npos) return "";
    at += opening.size();
    size_t end = doc.find('"', at);
    return end == std::string::npos ? "" : doc.substr(at, end - at);
}

}  // namespace

std::vector<std::string> text_lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        // The output files are read in binary, so a Windows line end leaves its carriage return
        // here; with it, a line "{" would not compare equal in port_events.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) lines.push_back(line);
        at = end + 1;
    }
    return lines;
}

std::vector<port_event> port_events(const std::string& text)
{
    // A document runs from a line "{" to a line "}"; lines between start with blanks.
    std::vector<port_event> events;
    std::string doc;
    bool inside = false;
    for (const std::string& line : text_lines(text)) {
        if (line == "{") {
            inside = true;
            doc.clear();
        } else if (line == "}" && inside) {
            inside = false;
            const std::string type = value_of(doc, "eventType");
            // Documents of other event types are dropped, so indexes into the result count add and
            // remove events only.
            if (type != "add" && type != "remove") continue;
            port_event e;
            e.add = type == "add";
            e.address = value_of(doc, "address");
            e.label = value_of(doc, "label");
            e.product_id = value_of(doc, "productId");
            events.push_back(e);
        } else if (inside) {
            doc += line + "\n";
        }
    }
    return events;
}

// For "1-2 COM3 (My Board) HID", location_end is 3, port_end 8, open 9 and close 18, giving
// location "1-2", port "COM3" and label "COM3 (My Board) HID". On false, out is left untouched.
bool parse_list_line(const std::string& line, list_line* out)
{
    // "<location> <port> (<board>) <type>": the board name may hold blanks, the rest do not.
    size_t location_end = line.find(' ');
    if (location_end == std::string::npos || location_end == 0) return false;
    size_t port_end = line.find(' ', location_end + 1);
    if (port_end == std::string::npos || port_end == location_end + 1) return false;
    size_t open = port_end + 1, close = line.rfind(") ");
    if (open >= line.size() || line[open] != '(' || close == std::string::npos || close < open ||
        close + 2 >= line.size() || line.find(' ', close + 2) != std::string::npos)
        return false;
    out->location = line.substr(0, location_end);
    out->label = line.substr(location_end + 1);
    out->port = line.substr(location_end + 1, port_end - location_end - 1);
    return true;
}
