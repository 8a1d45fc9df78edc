// The TCP table on Linux: the kernel's listening IPv4 TCP sockets (the only rows the Loader
// link looks at), laid out as GetTcpTable lays out MIB_TCPTABLE. They come from a socket-diag
// dump of the listening table alone; /proc/net/tcp, the fallback where that is refused, walks
// every bucket of the connection table at each read (about 4 ms on a large machine, even with
// no socket in it), and the Loader link reads the table before each try to connect.
#include "../tcp_table.h"
#include "entry_points.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

tcp_table_binding tcp_table_bind(void)
{
    if (entry_point_hidden("iphlpapi")) return TCP_TABLE_NO_LIBRARY;
    if (entry_point_hidden("tcp_table")) return TCP_TABLE_NO_FUNCTION;
    return TCP_TABLE_BOUND;
}

// Linux state numbers (include/net/tcp_states.h) to MIB_TCP_STATE numbers.
static unsigned mib_state(unsigned linux_state)
{
    static const unsigned map[] = {0, 5, 3, 4, 6, 7, 8, 1, 9, 10, 2, 12};
    return linux_state < sizeof map / sizeof map[0] ? map[linux_state] : 0;
}

enum { LINUX_TCP_LISTEN = 10, DIAG_WAIT_MS = 1000, DIAG_MAX_MESSAGES = 100000 };

// The listening sockets by a socket-diag dump; false when the kernel refused it.
static bool listening_by_diag(std::vector<tcp_table_row>* rows)
{
    int s = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (s < 0) return false;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    ask.request.sdiag_family = AF_INET;
    ask.request.sdiag_protocol = IPPROTO_TCP;
    ask.request.idiag_states = 1u << LINUX_TCP_LISTEN;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(s, &ask, sizeof ask, 0, (sockaddr*)&kernel, sizeof kernel) != (ssize_t)sizeof ask) {
        close(s);
        return false;
    }
    static char buf[32768];
    bool done = false, ok = true;
    for (int messages = 0; !done && ok && messages < DIAG_MAX_MESSAGES;) {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, DIAG_WAIT_MS) != 1) break;
        ssize_t n = recv(s, buf, sizeof buf, 0);
        if (n <= 0) break;
        for (nlmsghdr* h = (nlmsghdr*)buf; NLMSG_OK(h, (unsigned)n); h = NLMSG_NEXT(h, n), ++messages) {
            if (h->nlmsg_type == NLMSG_DONE) {
                done = true;
                break;
            }
            if (h->nlmsg_type == NLMSG_ERROR) {
                ok = false;
                break;
            }
            if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
            const inet_diag_msg* m = (const inet_diag_msg*)NLMSG_DATA(h);
            // Addresses and ports come in network order, as the table carries them.
            rows->push_back(tcp_table_row{TCP_STATE_LISTEN, m->id.idiag_src[0], m->id.idiag_sport,
                                          m->id.idiag_dst[0], m->id.idiag_dport});
        }
    }
    close(s);
    return done && ok;
}

// Every IPv4 TCP socket from /proc/net/tcp; false when it cannot be read.
static bool all_by_proc(std::vector<tcp_table_row>* rows)
{
    FILE* f = std::fopen("/proc/net/tcp", "r");
    if (!f) return false;
    char line[512];
    if (!std::fgets(line, sizeof line, f)) {  // column titles
        std::fclose(f);
        return false;
    }
    while (std::fgets(line, sizeof line, f)) {
        unsigned laddr, lport, raddr, rport, st;
        if (std::sscanf(line, " %*u: %8X:%4X %8X:%4X %2X", &laddr, &lport, &raddr, &rport, &st) != 5)
            continue;
        // The kernel prints the address as the raw network-order word and the port in host order.
        rows->push_back(tcp_table_row{mib_state(st), laddr, htons((unsigned short)lport), raddr,
                                      htons((unsigned short)rport)});
    }
    std::fclose(f);
    return true;
}

// As GetTcpTable: a table that does not fit is not written, and the size it needs is reported.
tcp_table_result tcp_table_read(void* buffer, unsigned* size)
{
    std::vector<tcp_table_row> rows;
    if (!listening_by_diag(&rows)) {
        rows.clear();
        if (!all_by_proc(&rows)) return TCP_TABLE_FAILED;
    }
    unsigned count = (unsigned)rows.size();
    size_t needed = sizeof count + rows.size() * sizeof(tcp_table_row);
    if (needed > *size) {
        *size = (unsigned)needed;
        return TCP_TABLE_TOO_SMALL;
    }
    std::memcpy(buffer, &count, sizeof count);
    if (count) std::memcpy((unsigned char*)buffer + sizeof count, rows.data(), rows.size() * sizeof(tcp_table_row));
    return TCP_TABLE_READ;
}
