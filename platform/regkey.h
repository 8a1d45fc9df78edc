// platform/regkey.h - reading a device's hardware registry key (advapi32).
#pragma once

struct reg_key; // opaque; an open HKEY

// RegQueryValueExA (key, name, NULL, &type, buffer, &size) for a string value. *size is the
// buffer's size in bytes on entry and the bytes stored (terminator included) on return. The
// text is zero-terminated within the buffer. 1 on ERROR_SUCCESS.
int reg_query_string(reg_key* key, const char* name, char* buffer, unsigned* size);

// RegCloseKey.
void reg_close_key(reg_key* key);
