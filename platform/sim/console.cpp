// The standard streams on the simulated PC: descriptor 0 read as ReadFile reads a standard
// handle. The end of a pipe or socket is ERROR_BROKEN_PIPE, as Windows reports a closed pipe;
// the end of a file or a terminal's end-of-input is a read of 0 bytes.
#include "../console.h"
#include "../os_error.h"

#include <cerrno>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

struct console_input {
    int fd;
};

static console_input standard_input{0};

void console_binary_mode(void)
{
    // Streams are binary here already; a closed stdout must fail the write, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
}

console_input* console_stdin(void) { return &standard_input; }

static int is_pipe(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

int console_read(console_input* input, void* buffer, unsigned len, unsigned* count)
{
    if (!input) {
        os_set_last_error(6);  // ERROR_INVALID_HANDLE
        return 0;
    }
    ssize_t n;
    do n = read(input->fd, buffer, len);
    while (n < 0 && errno == EINTR);
    if (n > 0 || (n == 0 && !is_pipe(input->fd))) {
        if (count) *count = (unsigned)n;
        return 1;
    }
    if (n < 0 && errno == EBADF) os_set_last_error(6);
    else os_set_last_error(CONSOLE_ERROR_BROKEN_PIPE);
    return 0;
}

void exit_process_now(int code)
{
    _exit(code);
}
