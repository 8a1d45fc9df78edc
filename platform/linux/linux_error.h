// Inside the kernel-device platform: errno as the Windows codes the shared code expects.
#pragma once

// For a failed open of a device node: EACCES and EPERM access denied (5); ENOENT, ENODEV and
// ENXIO file not found (2); EBUSY sharing violation (32); others as linux_error_code.
unsigned linux_open_error_code(int err);
// For a failed request on an open node: the device gone (EIO, ENODEV, ENXIO) a device not
// functioning (31), EINVAL the parameter is incorrect (87), ENOTTY incorrect function (1),
// EACCES/EPERM access denied (5); others a device not functioning (31).
unsigned linux_error_code(int err);
