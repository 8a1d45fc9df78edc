// platform/os_error.h - the system's last error code and its text (kernel32).
#pragma once

enum {
    OS_ERROR_FILE_NOT_FOUND = 2,     // ERROR_FILE_NOT_FOUND
    OS_ERROR_ACCESS_DENIED = 5,      // ERROR_ACCESS_DENIED
    OS_ERROR_GEN_FAILURE = 31,       // ERROR_GEN_FAILURE
    OS_ERROR_SHARING_VIOLATION = 32, // ERROR_SHARING_VIOLATION
    OS_ERROR_OPERATION_ABORTED = 995, // ERROR_OPERATION_ABORTED
    OS_ERROR_IO_INCOMPLETE = 996,    // ERROR_IO_INCOMPLETE
    OS_ERROR_IO_PENDING = 997,       // ERROR_IO_PENDING
};

// Languages for os_error_text.
enum {
    OS_LANG_ZERO = 0,         // language id 0: the system's search order
    OS_LANG_DEFAULT = 0x0400, // MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT)
};

// GetLastError.
unsigned os_last_error(void);
// SetLastError.
void os_set_last_error(unsigned code);

// FormatMessageA (FORMAT_MESSAGE_FROM_SYSTEM, NULL, code, language, buffer, size, NULL):
// the system's text for the code, as Windows gives it (usually ending in "\r\n").
// The number of characters stored; 0 on failure, the buffer then left as it was.
unsigned os_error_text(unsigned code, unsigned language, char* buffer, unsigned size);
