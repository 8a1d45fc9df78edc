/*
 * Starts child processes with redirected standard streams, and waits for, ends and releases them.
 * A caller creates an inheritable pipe, makes its own end private, starts the child with the other
 * end and then closes its copy of that end. A child_process owns the process and thread handles
 * until process_close.
 */
#include "../process.h"

#include <windows.h>

#include <new>

// A pipe end is its HANDLE.
static HANDLE handle_of(pipe_end* end) { return (HANDLE)end; }

struct child_process {
    HANDLE process;
    HANDLE thread;
};

int pipe_create_inheritable(pipe_end** read_end, pipe_end** write_end)
{
    SECURITY_ATTRIBUTES sa;
    sa.nLength = sizeof sa;
    sa.lpSecurityDescriptor = NULL;
    sa.bInheritHandle = TRUE;
    HANDLE r, w;
    if (!CreatePipe(&r, &w, &sa, 0)) return 0;
    *read_end = (pipe_end*)r;
    *write_end = (pipe_end*)w;
    return 1;
}

// Must be done before the child starts: a child that inherited the caller's end too would keep the
// pipe open after the caller closed it.
int pipe_end_make_private(pipe_end* end)
{
    return SetHandleInformation(handle_of(end), HANDLE_FLAG_INHERIT, 0) ? 1 : 0;
}

// Returns 0 both at the end of the pipe and on a failed read.
int pipe_end_read(pipe_end* end, void* buf, int size)
{
    DWORD n = 0;
    if (!ReadFile(handle_of(end), buf, (DWORD)size, &n, NULL)) return 0;
    return (int)n;
}

void pipe_end_close(pipe_end* end) { CloseHandle(handle_of(end)); }

// Takes over both handles: they go into the record, or are closed when it cannot be allocated.
static child_process* wrap(const PROCESS_INFORMATION& pi)
{
    child_process* c = new (std::nothrow) child_process;
    if (!c) {
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
        return nullptr;
    }
    c->process = pi.hProcess;
    c->thread = pi.hThread;
    return c;
}

child_process* process_start_with_stderr(char* command_line, pipe_end* stderr_write)
{
    STARTUPINFOA si;
    ZeroMemory(&si, sizeof si);
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = INVALID_HANDLE_VALUE;
    si.hStdOutput = INVALID_HANDLE_VALUE;
    si.hStdError = handle_of(stderr_write);
    PROCESS_INFORMATION pi;
    ZeroMemory(&pi, sizeof pi);
    // The TRUE turns handle inheritance on, without which the child could not use the stderr
    // handle.
    if (!CreateProcessA(NULL, command_line, NULL, NULL, TRUE, 0, NULL, NULL, &si, &pi)) return nullptr;
    return wrap(pi);
}

static HANDLE output_file(const char* path)
{
    SECURITY_ATTRIBUTES sa;
    sa.nLength = sizeof sa;
    sa.lpSecurityDescriptor = NULL;
    sa.bInheritHandle = TRUE;
    // CREATE_ALWAYS empties an existing file, and the sharing flags let others open it while the
    // child writes.
    return CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, NULL);
}

child_process* process_start_to_files(char* command_line, pipe_end* stdin_read, const char* out_path,
                                      const char* err_path)
{
    HANDLE out = output_file(out_path);
    if (out == INVALID_HANDLE_VALUE) return nullptr;
    HANDLE err = output_file(err_path);
    if (err == INVALID_HANDLE_VALUE) {
        CloseHandle(out);
        return nullptr;
    }
    STARTUPINFOA si;
    ZeroMemory(&si, sizeof si);
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = stdin_read ? handle_of(stdin_read) : INVALID_HANDLE_VALUE;
    si.hStdOutput = out;
    si.hStdError = err;
    PROCESS_INFORMATION pi;
    ZeroMemory(&pi, sizeof pi);
    BOOL started = CreateProcessA(NULL, command_line, NULL, NULL, TRUE, 0, NULL, NULL, &si, &pi);
    // The child holds its own inherited copies, so these are closed whether or not it started.
    CloseHandle(out);
    CloseHandle(err);
    return started ? wrap(pi) : nullptr;
}

int process_wait_end(child_process* child, int timeout_ms)
{
    // A negative timeout becomes a poll, since -1 would otherwise convert to INFINITE.
    DWORD r = WaitForSingleObject(child->process, timeout_ms < 0 ? 0 : (DWORD)timeout_ms);
    if (r == WAIT_OBJECT_0) return 1;
    if (r == WAIT_TIMEOUT) return 0;
    return -1;
}

int process_exit_status(child_process* child, int* status)
{
    // A running process would also yield a code, STILL_ACTIVE, so its end is checked first.
    if (process_wait_end(child, 0) != 1) return 0;
    DWORD code = 0;
    if (!GetExitCodeProcess(child->process, &code)) return 0;
    *status = (int)code;
    return 1;
}

int process_terminate(child_process* child)
{
    if (TerminateProcess(child->process, 1)) return 1;
    return process_wait_end(child, 0) == 1 ? 1 : 0;  // it ended by itself just now
}

int process_wait_pipe_or_end(pipe_end* pipe, child_process* child)
{
    HANDLE handles[2] = {handle_of(pipe), child->process};
    // If both are signalled, the lower index wins and the pipe is reported before the child's end.
    DWORD r = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
    if (r == WAIT_OBJECT_0) return WAIT_CHILD_PIPE;
    if (r == WAIT_OBJECT_0 + 1) return WAIT_CHILD_ENDED;
    if (r == WAIT_FAILED) return WAIT_CHILD_FAILED;
    return WAIT_CHILD_OTHER;
}

// Closing the handles does not stop a child that is still running.
void process_close(child_process* child)
{
    CloseHandle(child->process);
    CloseHandle(child->thread);
    delete child;
}
