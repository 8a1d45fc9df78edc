/*
 * Gives access to the calling thread's last error and the system's message texts; text length 0
 * means failure.
 */
#include "../os_error.h"

#include <windows.h>

unsigned os_last_error(void) { return GetLastError(); }
void os_set_last_error(unsigned code) { SetLastError(code); }

unsigned os_error_text(unsigned code, unsigned language, char* buffer, unsigned size)
{
    return FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, NULL, code, language, buffer, size, NULL);
}
