// The system's last error on the simulated PC: kept per thread, with the texts Windows gives.
#include "../os_error.h"

#include <cstring>

static thread_local unsigned last_error = 0;

unsigned os_last_error(void) { return last_error; }
void os_set_last_error(unsigned code) { last_error = code; }

unsigned os_error_text(unsigned code, unsigned language, char* buffer, unsigned size)
{
    (void)language;
    static const struct { unsigned code; const char* text; } table[] = {
        {0, "The operation completed successfully.\r\n"},
        {1, "Incorrect function.\r\n"},
        {2, "The system cannot find the file specified.\r\n"},
        {5, "Access is denied.\r\n"},
        {6, "The handle is invalid.\r\n"},
        {31, "A device attached to the system is not functioning.\r\n"},
        {32, "The process cannot access the file because it is being used by another process.\r\n"},
        {87, "The parameter is incorrect.\r\n"},
        {122, "The data area passed to a system call is too small.\r\n"},
        {234, "More data is available.\r\n"},
        {995, "The I/O operation has been aborted because of either a thread exit or an application request.\r\n"},
        {996, "Overlapped I/O event is not in a signaled state.\r\n"},
        {997, "Overlapped I/O operation is in progress.\r\n"},
        {1167, "The device is not connected.\r\n"},
    };
    for (const auto& row : table) {
        if (row.code != code) continue;
        unsigned n = (unsigned)std::strlen(row.text);
        if (!buffer || n + 1 > size) {
            last_error = 122;
            return 0;
        }
        std::memcpy(buffer, row.text, n + 1);
        return n;
    }
    last_error = 317; // ERROR_MR_MID_NOT_FOUND
    return 0;
}
