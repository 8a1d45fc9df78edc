// The standard streams: the CRT's stdin and stdout in binary mode, standard input read
// straight from its handle.
#include "../console.h"

#include <windows.h>

#include <cstdio>
#include <fcntl.h>
#include <io.h>

void console_binary_mode(void)
{
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
}

console_input* console_stdin(void) { return (console_input*)GetStdHandle(STD_INPUT_HANDLE); }

int console_read(console_input* input, void* buffer, unsigned len, unsigned* count)
{
    DWORD n = 0;
    BOOL ok = ReadFile((HANDLE)input, buffer, len, &n, NULL);
    if (ok && count) *count = n;
    return ok ? 1 : 0;
}

#ifdef QUIBEX_COVERAGE
extern "C" void __gcov_dump(void);
#endif

void exit_process_now(int code)
{
#ifdef QUIBEX_COVERAGE
    // ExitProcess skips the C runtime's exit handlers, which write the counters.
    __gcov_dump();
#endif
    ExitProcess((UINT)code);
}
