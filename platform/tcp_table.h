// platform/tcp_table.h - the system's table of IPv4 TCP sockets, bound at run time.
#pragma once

// One row as in MIB_TCPROW: state by the MIB_TCP_STATE numbers (2 = listening); addresses
// and ports in network byte order, as the table carries them (port in the low 16 bits).
struct tcp_table_row {
    unsigned state;
    unsigned local_addr;
    unsigned local_port;
    unsigned remote_addr;
    unsigned remote_port;
};

// As MIB_TCPTABLE: the count, then the rows.
struct tcp_table {
    unsigned num_entries;
    tcp_table_row rows[1];
};

enum { TCP_STATE_LISTEN = 2 };

enum tcp_table_binding {
    TCP_TABLE_BOUND = 0,            // GetTcpTable found
    TCP_TABLE_NO_LIBRARY = 1,       // LoadLibraryA("iphlpapi") failed
    TCP_TABLE_NO_FUNCTION = 2,      // GetProcAddress("GetTcpTable") failed; library released
};

// LoadLibraryA("iphlpapi") + GetProcAddress("GetTcpTable").
tcp_table_binding tcp_table_bind(void);

enum tcp_table_result {
    TCP_TABLE_READ = 0,       // NO_ERROR: the table is in the buffer
    TCP_TABLE_TOO_SMALL = 1,  // ERROR_INSUFFICIENT_BUFFER: *size holds the size needed now
    TCP_TABLE_FAILED = 2,     // any other error
};

// GetTcpTable(buffer, size, FALSE) into a buffer of *size bytes, laid out as tcp_table.
tcp_table_result tcp_table_read(void* buffer, unsigned* size);
