// quibex_serialmon run as the IDE runs it (Linux side): its standard input a pipe the test
// writes into and closes when it likes, its standard output read into memory by a thread of
// its own (or left unread for a while, or closed), its standard error in a file.
#pragma once

#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

class monitor_child {
public:
    monitor_child() = default;
    monitor_child(const monitor_child&) = delete;
    monitor_child& operator=(const monitor_child&) = delete;
    ~monitor_child() { stop(); }

    // Starts argv with env entries added. With read_stdout false nobody reads stdout until
    // start_reading().
    bool start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::string& err_path, bool read_stdout = true);
    void start_reading();
    // Writes all of bytes to its stdin; false when the pipe refuses.
    bool send(const std::string& bytes);
    void close_stdin();
    // The reader's end of stdout closed: the next write of the monitor fails.
    void close_stdout();
    std::string out();
    size_t out_size();
    // Polls until at least n bytes came on stdout.
    bool wait_out(size_t n, int timeout_ms);
    bool running();
    // The exit status once it has ended within timeout_ms, else -1.
    int wait_exit(int timeout_ms);
    // SIGKILL (the IDE ends the monitor by terminating it) and the exit status.
    int stop();
    pid_t pid() const { return pid_; }

private:
    void read_loop();
    pid_t pid_ = -1;
    int status_ = -1;
    int in_ = -1, out_ = -1;
    std::thread reader_;
    std::mutex lock_;
    std::string out_bytes_;
    bool stop_reading_ = false;
};
