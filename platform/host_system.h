// platform/host_system.h - how the host system names itself, its paths and its serial ports.
// Plain answers that decide nothing: the shared code builds its texts and paths from them.
#pragma once

// The system's name in the Loader's comment line: "WINDOWS", or "LINUX" on the kernel's devices.
// (The simulated PC is a Windows PC and answers as Windows does.)
const char* host_system_name(void);

// The directory separator: '\' on Windows, '/' on Linux.
char host_dir_separator(void);

// The suffix of an executable's file name: ".exe" on Windows, "" on Linux.
const char* host_executable_suffix(void);

// 1 when text names a serial port as the system lists it: a COM name ("COM7") on Windows, a
// tty node ("/dev/ttyACM0") on Linux.
int host_is_serial_port_name(const char* text);

// The path a port is opened by (CreateFileA's name), at most size - 1 characters and a zero:
// on Windows a COM name is opened in the device namespace ("COM7" -> "\\.\COM7"); any other
// text, and every name on Linux, is its own path. 1 when the path differs from the name.
int host_port_device_path(const char* name, char* path, unsigned size);

// 1 when this machine's devices can be read at all. Otherwise 0 and why, one line for standard
// error, in why (size bytes). Windows and Linux always can: no boards is an empty list. The
// simulated PC cannot when no host answers at its socket.
int host_devices_reachable(char* why, unsigned size);

// The system's advice, for standard error, after an open of a board's node (path) failed with
// the system error code (os_error.h): 1 and the text in text (size bytes) when there is advice.
// Linux: a refused permission names the udev rules shipped beside the programs. Windows has
// none to give (its refusals are the shared code's to report).
int host_open_advice(unsigned code, const char* path, char* text, unsigned size);
