/*
 * Translates errno values to Windows error codes, with a separate mapping for opens, where a
 * missing node or a busy device has its own code, that falls back to the general one.
 */
#include "linux_error.h"

#include <cerrno>

unsigned linux_open_error_code(int err)
{
    switch (err) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case ENOTDIR: return 2;  // ERROR_FILE_NOT_FOUND
    case EBUSY: return 32;   // ERROR_SHARING_VIOLATION
    default: return linux_error_code(err);
    }
}

unsigned linux_error_code(int err)
{
    switch (err) {
    case EACCES:
    case EPERM: return 5;   // ERROR_ACCESS_DENIED
    case EINVAL: return 87; // ERROR_INVALID_PARAMETER
    case ENOTTY: return 1;  // ERROR_INVALID_FUNCTION
    case ENOMEM: return 8;  // ERROR_NOT_ENOUGH_MEMORY
    default: return 31;     // ERROR_GEN_FAILURE
    }
}
