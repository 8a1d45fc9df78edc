// Registry values of a device's hardware key (advapi32). A reg_key is the HKEY itself.
#include "../regkey.h"

#include <windows.h>

int reg_query_string(reg_key* key, const char* name, char* buffer, unsigned* size)
{
    DWORD type = 0, cap = *size, len = cap;
    LONG r = RegQueryValueExA((HKEY)key, name, NULL, &type, (BYTE*)buffer, &len);
    *size = len;
    if (r != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return 0;
    // The stored value need not carry its terminator.
    if (len < cap) buffer[len] = 0;
    else if (len > 0) buffer[len - 1] = 0;
    return 1;
}

void reg_close_key(reg_key* key) { RegCloseKey((HKEY)key); }
