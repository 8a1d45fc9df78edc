// A child process: its command line is split by the Windows rules, its executable mapped to the
// host (on the simulated PC, see path_style.h), and its "no handle" streams are the null device.
#include "../process.h"

#include "host_path.h"

#include <cerrno>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

struct pipe_end {
    int fd;
};

struct child_process {
    pid_t pid;
    int pidfd;  // readable once the child has ended; opened close-on-exec
    bool reaped = false;
    int status = 0;  // its exit status once reaped (128 + signal when a signal ended it)
};

int pipe_create_inheritable(pipe_end** read_end, pipe_end** write_end)
{
    int fds[2];
    if (pipe(fds) != 0) return 0;
    pipe_end* r = new (std::nothrow) pipe_end{fds[0]};
    pipe_end* w = new (std::nothrow) pipe_end{fds[1]};
    if (!r || !w) {
        delete r;
        delete w;
        close(fds[0]);
        close(fds[1]);
        return 0;
    }
    *read_end = r;
    *write_end = w;
    return 1;
}

int pipe_end_make_private(pipe_end* end)
{
    int flags = fcntl(end->fd, F_GETFD);
    return flags >= 0 && fcntl(end->fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

int pipe_end_read(pipe_end* end, void* buf, int size)
{
    ssize_t n;
    do n = read(end->fd, buf, (size_t)size);
    while (n < 0 && errno == EINTR);
    return n > 0 ? (int)n : 0;
}

void pipe_end_close(pipe_end* end)
{
    close(end->fd);
    delete end;
}

// Spawns the command line with the file actions fa (which it destroys) and watches the child.
static child_process* spawn_watched(char* command_line, posix_spawn_file_actions_t* fa)
{
    std::vector<std::string> args = split_command_line(command_line);
    std::string run = args.empty() ? std::string() : host_executable(args[0].c_str());
    if (run.empty()) {
        posix_spawn_file_actions_destroy(fa);
        return nullptr;
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    int r = posix_spawn(&pid, run.c_str(), fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(fa);
    if (r != 0) return nullptr;
    int pidfd = (int)syscall(SYS_pidfd_open, pid, 0);
    child_process* c = new (std::nothrow) child_process{pid, pidfd};
    if (!c || pidfd < 0) {
        // Without a way to watch it the child cannot be waited for; it is left to run.
        delete c;
        if (pidfd >= 0) close(pidfd);
        return nullptr;
    }
    return c;
}

child_process* process_start_with_stderr(char* command_line, pipe_end* stderr_write)
{
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, stderr_write->fd, 2);
    if (stderr_write->fd != 2) posix_spawn_file_actions_addclose(&fa, stderr_write->fd);
    return spawn_watched(command_line, &fa);
}

child_process* process_start_to_files(char* command_line, pipe_end* stdin_read, const char* out_path,
                                      const char* err_path)
{
    std::string out = host_path(out_path), err = host_path(err_path);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (stdin_read) {
        posix_spawn_file_actions_adddup2(&fa, stdin_read->fd, 0);
        if (stdin_read->fd != 0) posix_spawn_file_actions_addclose(&fa, stdin_read->fd);
    } else {
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    return spawn_watched(command_line, &fa);
}

// Reaps the child if it has ended: 1 once reaped.
static int reap(child_process* child)
{
    if (child->reaped) return 1;
    int st;
    pid_t r;
    do r = waitpid(child->pid, &st, WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r != child->pid) return 0;
    child->reaped = true;
    child->status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
    return 1;
}

int process_wait_end(child_process* child, int timeout_ms)
{
    if (child->reaped) return 1;
    pollfd fd = {child->pidfd, POLLIN, 0};
    int r;
    do r = poll(&fd, 1, timeout_ms < 0 ? 0 : timeout_ms);
    while (r < 0 && errno == EINTR);
    if (r < 0) return -1;
    return r > 0 ? 1 : 0;
}

int process_exit_status(child_process* child, int* status)
{
    if (process_wait_end(child, 0) != 1 || !reap(child)) return 0;
    *status = child->status;
    return 1;
}

int process_terminate(child_process* child)
{
    if (child->reaped) return 1;
    // The process is still ours until reaped, so its id cannot name another process.
    return kill(child->pid, SIGKILL) == 0 ? 1 : 0;
}

int process_wait_pipe_or_end(pipe_end* pipe, child_process* child)
{
    pollfd fds[2] = {{pipe->fd, POLLIN, 0}, {child->pidfd, POLLIN, 0}};
    int r = poll(fds, 2, -1);
    if (r < 0) return errno == EINTR ? WAIT_CHILD_OTHER : WAIT_CHILD_FAILED;
    // The first signalled handle wins, as in WaitForMultipleObjects.
    if (fds[0].revents) return WAIT_CHILD_PIPE;
    if (fds[1].revents) return WAIT_CHILD_ENDED;
    return WAIT_CHILD_OTHER;
}

void process_close(child_process* child)
{
    // Reaps an ended child; one still running is left to finish on its own.
    reap(child);
    close(child->pidfd);
    delete child;
}
