// platform/process.h - a child process whose standard error comes back through a pipe, or
// whose output goes to files while it runs for a bounded time (kernel32: CreatePipe,
// SetHandleInformation, CreateFileA, CreateProcessA, WaitForMultipleObjects,
// WaitForSingleObject, GetExitCodeProcess, TerminateProcess, ReadFile, WriteFile, CloseHandle).
#pragma once

struct pipe_end;       // opaque; one end of an anonymous pipe
struct child_process;  // opaque; a started child with its process and thread handles

// CreatePipe with inheritable handles (SECURITY_ATTRIBUTES.bInheritHandle TRUE) and the
// default buffer size. 1 on success.
int pipe_create_inheritable(pipe_end** read_end, pipe_end** write_end);

// SetHandleInformation(end, HANDLE_FLAG_INHERIT, 0): children no longer inherit it. 1 on success.
int pipe_end_make_private(pipe_end* end);

// ReadFile of at most size bytes: the number read; 0 when the pipe has ended or the read failed.
int pipe_end_read(pipe_end* end, void* buf, int size);

// CloseHandle.
void pipe_end_close(pipe_end* end);

// CreateProcessA(NULL, command_line, NULL, NULL, TRUE, 0, NULL, NULL, ...) with a start-up
// record selecting explicit standard handles (STARTF_USESTDHANDLES): standard input and output
// INVALID_HANDLE_VALUE, standard error stderr_write. The command line names the executable
// and may be modified by the call. Null when the child could not be started.
child_process* process_start_with_stderr(char* command_line, pipe_end* stderr_write);

// WaitForMultipleObjects over {pipe, child's process}, any one, INFINITE.
enum {
    WAIT_CHILD_PIPE = 0,    // WAIT_OBJECT_0: the pipe is signalled
    WAIT_CHILD_ENDED = 1,   // WAIT_OBJECT_0 + 1: the child has ended
    WAIT_CHILD_FAILED = -1, // WAIT_FAILED: the wait itself failed
    WAIT_CHILD_OTHER = -2,  // any other result
};
int process_wait_pipe_or_end(pipe_end* pipe, child_process* child);

// CreateProcessA(NULL, command_line, NULL, NULL, TRUE, 0, NULL, NULL, ...) with explicit
// standard handles: standard input stdin_read (INVALID_HANDLE_VALUE when null), standard
// output and standard error files created afresh at out_path and err_path (CreateFileA,
// CREATE_ALWAYS, shared for reading and writing, inheritable; closed here once the child has
// them), so that the parent can read what the child wrote so far. Null when a file or the
// child could not be made.
child_process* process_start_to_files(char* command_line, pipe_end* stdin_read, const char* out_path,
                                      const char* err_path);

// WaitForSingleObject(process, timeout_ms): 1 once the child has ended, 0 at the time limit,
// -1 when the wait failed.
int process_wait_end(child_process* child, int timeout_ms);

// GetExitCodeProcess: 1 with *status once the child has ended, 0 while it runs.
int process_exit_status(child_process* child, int* status);

// TerminateProcess(process, 1): ends this child, by its own handle. 1 when it was ended or had
// already ended.
int process_terminate(child_process* child);

// CloseHandle of the child's process and thread handles. Does not wait for the child.
void process_close(child_process* child);
