// Inside the POSIX platform: whether the programs' paths are Windows paths to be mapped to the
// host (the simulated PC: "\" is a separator, "X.exe" may be the host's "X") or this system's
// own paths, run as given (the kernel's devices). The device backend answers. Command lines
// are split by the Windows rules in either case: the shared code quotes them by those rules.
#pragma once

// 1 when paths are Windows paths.
int host_paths_are_windows(void);
