// Inside the POSIX platform: what both Linux device backends answer tree queries with, the
// configuration manager's result codes and a property's text in 16-bit units with the
// terminator, each byte widened.
#pragma once

#include <cstring>
#include <string>

#include "../devtree.h"

const long CR_FAILURE = 0x13, CR_BUFFER_SMALL = 0x1A, CR_NO_SUCH_DEVNODE = 0x0D, CR_NO_SUCH_VALUE = 0x25;

inline long devtree_wide_text(const std::string& text, void* buffer, unsigned* length)
{
    unsigned need = (unsigned)(text.size() + 1) * 2;
    if (*length < need) {
        *length = need;
        return CR_BUFFER_SMALL;
    }
    unsigned char* out = (unsigned char*)buffer;
    for (size_t i = 0; i <= text.size(); i++) {
        unsigned short unit = i < text.size() ? (unsigned char)text[i] : 0;
        std::memcpy(out + i * 2, &unit, 2);
    }
    *length = need;
    return 0;
}
