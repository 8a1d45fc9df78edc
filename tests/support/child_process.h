// Running the real programs from end-to-end tests (Linux side): as the IDE runs them, with
// their standard streams captured, or in the background like a Loader or the simulated PC.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

struct child_result {
    int exit_status = -1;  // exit status, or 128 + signal, or -1 when it could not start
    bool timed_out = false;
    std::string out;       // standard output
    std::string err;       // standard error
    long long wall_ms = -1;  // from start to its end
    long long cpu_ms = -1;   // user and system time it used (wait4)
};

// Runs argv[0] (a path) with argv, feeding stdin_data, until it exits or timeout_ms passes
// (then it is killed). env holds extra "NAME=value" entries.
child_result run_child(const std::vector<std::string>& argv, const std::string& stdin_data = "",
                       int timeout_ms = 60000, const std::vector<std::string>& env = {});

// A program left running in the background with its output going to files.
class background_child {
public:
    background_child() = default;
    background_child(const background_child&) = delete;
    background_child& operator=(const background_child&) = delete;
    ~background_child() { stop(); }
    // Starts it; stdout and stderr go to out_path and err_path (or /dev/null when empty).
    bool start(const std::vector<std::string>& argv, const std::string& out_path = "",
               const std::string& err_path = "", const std::vector<std::string>& env = {});
    // SIGTERM, then SIGKILL after grace_ms; returns the exit status as run_child does.
    int stop(int grace_ms = 2000);
    bool running();
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int status_ = -1;
};

// A fresh empty directory under the system's temporary directory. Its random part follows an
// underscore, so it never forms an option such as "-v" inside a path that a tool searches.
// It is removed, with everything in it, when the process ends.
std::string make_temp_dir(const std::string& tag);
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
// User and system time a running process has used so far, in milliseconds (-1 if unknown).
long long process_cpu_ms(pid_t pid);
// Polls until pred() or timeout_ms; true when pred() held.
template <class Pred> bool wait_until(Pred pred, int timeout_ms);
void pause_ms(int ms);

template <class Pred> bool wait_until(Pred pred, int timeout_ms)
{
    for (int waited = 0; waited <= timeout_ms; waited += 10) {
        if (pred()) return true;
        pause_ms(10);
    }
    return pred();
}
