// platform/console.h - the standard streams of the serial monitor's console relay (kernel32,
// msvcrt): board bytes in from standard input, out through the C runtime's stdout.
#pragma once

struct console_input;  // opaque; the standard input handle

enum { CONSOLE_ERROR_BROKEN_PIPE = 109 };  // ERROR_BROKEN_PIPE

// _setmode (_fileno (stdin), _O_BINARY) and the same for stdout: bytes pass unchanged, with no
// CR/LF translation and no end of input at a Ctrl+Z byte. A write to a standard output whose
// reader has gone fails (as WriteFile does) instead of ending the process.
void console_binary_mode(void);

// GetStdHandle (STD_INPUT_HANDLE), as the system gives it (possibly no handle at all, which
// console_read then refuses).
console_input* console_stdin(void);

// ReadFile (input, buffer, len, &count, NULL): blocks until bytes come. 1 with *count on
// success; the end of a file, or a console's end-of-input, is success with 0 bytes. 0 on
// failure, os_last_error giving the reason: CONSOLE_ERROR_BROKEN_PIPE once the writer of a
// pipe has closed it.
int console_read(console_input* input, void* buffer, unsigned len, unsigned* count);

// ExitProcess (code): ends the process and every thread in it at once.
[[noreturn]] void exit_process_now(int code);
