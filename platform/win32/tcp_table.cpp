/*
 * Reads the system's table of TCP connections through a function looked up at run time.
 * tcp_table_bind stores its address in a static pointer, and tcp_table_read fails until that has
 * succeeded.
 */
#include "../tcp_table.h"

#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

typedef DWORD(WINAPI* get_tcp_table_fn)(PMIB_TCPTABLE, PDWORD, BOOL);

static get_tcp_table_fn get_tcp_table;

static_assert(sizeof(tcp_table_row) == sizeof(MIB_TCPROW), "row layout as MIB_TCPROW");

tcp_table_binding tcp_table_bind(void)
{
    HMODULE lib = LoadLibraryA("iphlpapi");
    if (!lib) return TCP_TABLE_NO_LIBRARY;
    get_tcp_table = (get_tcp_table_fn)(void*)GetProcAddress(lib, "GetTcpTable");
    if (!get_tcp_table) {
        FreeLibrary(lib);
        return TCP_TABLE_NO_FUNCTION;
    }
    // The library stays loaded, because the stored pointer leads into it.
    return TCP_TABLE_BOUND;
}

tcp_table_result tcp_table_read(void* buffer, unsigned* size)
{
    if (!get_tcp_table) return TCP_TABLE_FAILED;
    DWORD len = *size;
    DWORD r = get_tcp_table((PMIB_TCPTABLE)buffer, &len, FALSE);
    if (r == NO_ERROR) return TCP_TABLE_READ;
    if (r != ERROR_INSUFFICIENT_BUFFER) return TCP_TABLE_FAILED;
    *size = len;
    // Only this result changes *size: it is now the length needed for another try.
    return TCP_TABLE_TOO_SMALL;
}
