// The inside of a JSON string, so that a location, label or port text holding a quote, a
// backslash or a control character still gives a document a strict reader can parse.
#include "json_text.h"

#include <cstdio>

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
