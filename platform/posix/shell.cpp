// The shell: the path is mapped to the host (on the simulated PC, see path_style.h) and the program started
// detached, so that it outlives the caller, never becomes its zombie and holds none of its
// streams. Refusals come back as the shell's own codes.
#include "../shell.h"

#include "host_path.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

enum {
    SHELL_FILE_NOT_FOUND = 2,  // SE_ERR_FNF
    SHELL_PATH_NOT_FOUND = 3,  // SE_ERR_PNF
    SHELL_ACCESS_DENIED = 5,   // SE_ERR_ACCESSDENIED
    SHELL_BAD_FORMAT = 11,     // ERROR_BAD_FORMAT
    SHELL_NO_ASSOCIATION = 31, // SE_ERR_NOASSOC
    SHELL_STARTED = 42,        // any value above 32 means success
};

static int code_for_errno(int e)
{
    switch (e) {
    case ENOENT: return SHELL_FILE_NOT_FOUND;
    case ENOTDIR: return SHELL_PATH_NOT_FOUND;
    case EACCES:
    case EPERM: return SHELL_ACCESS_DENIED;
    case ENOEXEC: return SHELL_BAD_FORMAT;
    default: return SHELL_NO_ASSOCIATION;
    }
}

// Which refusal a missing or unusable file gets, before anything is started.
static int check_file(const char* windows_path, std::string& run)
{
    run = host_executable(windows_path);
    if (run.empty()) {
        std::string p = host_path(windows_path);
        size_t slash = p.rfind('/');
        struct stat st;
        if (slash != std::string::npos && slash > 0 &&
            (stat(p.substr(0, slash).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)))
            return SHELL_PATH_NOT_FOUND;
        return SHELL_FILE_NOT_FOUND;
    }
    struct stat st;
    if (stat(run.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || access(run.c_str(), X_OK) != 0)
        return SHELL_ACCESS_DENIED;
    return 0;
}

int shell_open(const char* file, int* code)
{
    std::string run;
    *code = check_file(file, run);
    if (*code) return 0;
    // exec's error comes back through a pipe that closes on a successful exec.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        *code = SHELL_NO_ASSOCIATION;
        return 0;
    }
    char* argv[] = {const_cast<char*>(run.c_str()), nullptr};
    pid_t middle = fork();
    if (middle == 0) {
        // The middle process ends at once, so the program is nobody's child here.
        setsid();
        if (fork() == 0) {
            int null_fd = open("/dev/null", O_RDWR);
            dup2(null_fd, 0);
            dup2(null_fd, 1);
            dup2(null_fd, 2);
            close_range(3, ~0u, CLOSE_RANGE_CLOEXEC);
            execv(argv[0], argv);
            int e = errno;
            ssize_t ignored = write(report[1], &e, sizeof e);
            (void)ignored;
            _exit(127);
        }
        _exit(0);
    }
    close(report[1]);
    if (middle < 0) {
        close(report[0]);
        *code = SHELL_NO_ASSOCIATION;
        return 0;
    }
    int st;
    while (waitpid(middle, &st, 0) < 0 && errno == EINTR) {
    }
    int e = 0;
    ssize_t n;
    do n = read(report[0], &e, sizeof e);
    while (n < 0 && errno == EINTR);
    close(report[0]);
    *code = n == (ssize_t)sizeof e ? code_for_errno(e) : SHELL_STARTED;
    return *code > SHELL_MAX_ERROR_CODE;
}
