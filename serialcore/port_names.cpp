// Port texts as the user sees them in the monitor's status lines.
#include "serial_port.h"

#include <cstring>

const char* short_port_name(const char* text)
{
    static char shortened[SHORT_PORT_NAME_MAX + 4];
    if (!text) return nullptr;
    if (std::strncmp(text, "\\\\.\\", 4) == 0) text += 4;
    if (std::strncmp(text, "\\\\?\\", 4) == 0) text += 4;
    if (std::strlen(text) <= SHORT_PORT_NAME_MAX) return text;
    std::memcpy(shortened, text, SHORT_PORT_NAME_MAX);
    std::memcpy(shortened + SHORT_PORT_NAME_MAX, "...", 4);
    return shortened;
}
