// The TCP table of the simulated PC: the kernel's table of IPv4 TCP sockets (/proc/net/tcp),
// laid out as GetTcpTable lays out MIB_TCPTABLE.
#include "../tcp_table.h"
#include "sim_settings.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>

tcp_table_binding tcp_table_bind(void)
{
    if (sim_hidden("iphlpapi")) return TCP_TABLE_NO_LIBRARY;
    if (sim_hidden("tcp_table")) return TCP_TABLE_NO_FUNCTION;
    return TCP_TABLE_BOUND;
}

// Linux state numbers (include/net/tcp_states.h) to MIB_TCP_STATE numbers.
static unsigned mib_state(unsigned linux_state)
{
    static const unsigned map[] = {0, 5, 3, 4, 6, 7, 8, 1, 9, 10, 2, 12};
    return linux_state < sizeof map / sizeof map[0] ? map[linux_state] : 0;
}

// As GetTcpTable: a table that does not fit is not written, and the size it needs is reported.
tcp_table_result tcp_table_read(void* buffer, unsigned* size)
{
    FILE* f = std::fopen("/proc/net/tcp", "r");
    if (!f) return TCP_TABLE_FAILED;
    unsigned char* out = (unsigned char*)buffer;
    unsigned count = 0;
    const size_t header = sizeof(unsigned);
    char line[512];
    if (!std::fgets(line, sizeof line, f)) {  // column titles
        std::fclose(f);
        return TCP_TABLE_FAILED;
    }
    while (std::fgets(line, sizeof line, f)) {
        unsigned laddr, lport, raddr, rport, st;
        if (std::sscanf(line, " %*u: %8X:%4X %8X:%4X %2X", &laddr, &lport, &raddr, &rport, &st) != 5)
            continue;
        // The kernel prints the address as the raw network-order word and the port in host order.
        tcp_table_row row{mib_state(st), laddr, htons((unsigned short)lport), raddr,
                          htons((unsigned short)rport)};
        if (header + (count + 1) * sizeof row <= *size)
            std::memcpy(out + header + count * sizeof row, &row, sizeof row);
        ++count;
    }
    std::fclose(f);
    size_t needed = header + count * sizeof(tcp_table_row);
    if (needed > *size) {
        *size = (unsigned)needed;
        return TCP_TABLE_TOO_SMALL;
    }
    std::memcpy(out, &count, sizeof count);
    return TCP_TABLE_READ;
}
