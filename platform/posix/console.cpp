// The standard streams on Linux: descriptor 0 read as ReadFile reads a standard
// handle. The end of a pipe or socket is ERROR_BROKEN_PIPE, as Windows reports a closed pipe;
// the end of a file or a terminal's end-of-input is a read of 0 bytes.
// Standard input is read ahead in large pieces and handed out as the callers ask: the serial
// monitor asks for 100 bytes a time, and a system call for each would cap what stdin carries
// (and cut the stream to the board into as many small writes). Only one thread reads it.
#include "../console.h"
#include "../os_error.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

enum { READ_AHEAD_SIZE = 65536 };

struct console_input {
    int fd;
    unsigned char ahead[READ_AHEAD_SIZE];
    unsigned at, end;  // the bytes read ahead and not yet handed out: ahead[at .. end)
};

static console_input standard_input{0, {}, 0, 0};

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

static ssize_t read_fd(int fd, void* buffer, size_t len)
{
    ssize_t n;
    do n = read(fd, buffer, len);
    while (n < 0 && errno == EINTR);
    return n;
}

int console_read(console_input* input, void* buffer, unsigned len, unsigned* count)
{
    if (!input) {
        os_set_last_error(6);  // ERROR_INVALID_HANDLE
        return 0;
    }
    ssize_t n;
    if (input->at < input->end || len >= READ_AHEAD_SIZE) {
        n = 1;  // bytes are waiting, or the caller's buffer is as large as ours
    } else {
        n = read_fd(input->fd, input->ahead, READ_AHEAD_SIZE);
        input->at = 0;
        input->end = n > 0 ? (unsigned)n : 0;
    }
    if (input->at < input->end) {
        unsigned give = input->end - input->at < len ? input->end - input->at : len;
        std::memcpy(buffer, input->ahead + input->at, give);
        input->at += give;
        if (count) *count = give;
        return 1;
    }
    if (n > 0) n = read_fd(input->fd, buffer, len);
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
