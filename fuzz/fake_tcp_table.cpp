// A TCP table of one listener, the scripted peer's port on 127.0.0.1, for the fuzz targets.
#include "fake_net.h"

#include "platform/tcp_table.h"

#include <cstring>

tcp_table_binding tcp_table_bind(void) { return TCP_TABLE_BOUND; }

tcp_table_result tcp_table_read(void* buffer, unsigned* size)
{
    if (*size < sizeof(tcp_table)) {
        *size = sizeof(tcp_table);
        return TCP_TABLE_TOO_SMALL;
    }
    tcp_table table{};
    table.num_entries = 1;
    tcp_table_row& row = table.rows[0];
    row.state = TCP_STATE_LISTEN;
    const unsigned char addr[4] = {127, 0, 0, 1};  // network byte order in memory
    std::memcpy(&row.local_addr, addr, 4);
    const unsigned char port[4] = {FAKE_PEER_PORT >> 8, FAKE_PEER_PORT & 0xFF, 0, 0};
    std::memcpy(&row.local_port, port, 4);
    std::memcpy(buffer, &table, sizeof table);
    return TCP_TABLE_READ;
}
