// OPEN's address. The monitor relays a board's bytes to whatever it connects to, and the
// protocol's client listens on its own machine: a line that named another host would make the
// monitor send the board's data there, so nothing but the loopback address is taken.
#include "monitor.h"

#include <cstring>

int parse_listener_address(const char* text, int length)
{
    static const char host[] = "127.0.0.1:";
    const int host_len = (int)sizeof host - 1;
    if (length <= host_len || length > host_len + 5 || std::strncmp(text, host, (size_t)host_len) != 0) return 0;
    int port = 0;
    for (int i = host_len; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9') return 0;
        port = port * 10 + (text[i] - '0');
    }
    return port >= 1 && port <= 65535 ? port : 0;
}
