/*
 * Runs a program with its standard input and output on pipes and its standard error in a file.
 * start() forks and keeps the parent's pipe ends; a reader thread then gathers output into
 * out_bytes_, which lock_ guards together with the stop flag. running() and stop() both reap the
 * child, save its status and set pid_ to -1, so a process is neither reaped twice nor signalled
 * after its end.
 */
#include "monitor_child.h"

#include "tests/support/child_process.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

bool monitor_child::start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          const std::string& err_path, bool read_stdout)
{
    int in[2], out[2];
    // With O_CLOEXEC the program keeps only the copies dup2 makes on 0 and 1. A leftover write end
    // of its own stdin would keep it from ever seeing end of file.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) return false;
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
        // The name includes the "=", so a new "HOME=/x" replaces "HOME=/root" but leaves
        // "HOMEDIR=/y" alone.
        std::string entry = *e, name = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (const auto& x : env) replaced = replaced || x.compare(0, name.size(), name) == 0;
        if (!replaced) envs.push_back(entry);
    }
    envs.insert(envs.end(), env.begin(), env.end());
    // These point into argv and envs, so envs must not change from here on.
    std::vector<char*> cargv, cenv;
    for (auto& s : argv) cargv.push_back(const_cast<char*>(s.c_str()));
    cargv.push_back(nullptr);
    for (auto& s : envs) cenv.push_back(const_cast<char*>(s.c_str()));
    cenv.push_back(nullptr);
    // Makes a write to a broken pipe return an error that send() can report instead of killing the
    // test process. The child restores the default, because an ignored signal stays ignored across
    // execve.
    std::signal(SIGPIPE, SIG_IGN);
    pid_t pid = fork();
    if (pid == 0) {
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err, 2);
        signal(SIGPIPE, SIG_DFL);
        execve(cargv[0], cargv.data(), cenv.data());
        _exit(127);
    }
    // If the parent kept these ends, the reader would never see end of file and send() would never
    // fail after the child's end.
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
    pid_ = pid;
    if (pid < 0) return false;
    if (read_stdout) start_reading();
    return true;
}

void monitor_child::start_reading()
{
    if (!reader_.joinable()) reader_ = std::thread([this] { read_loop(); });
}

void monitor_child::read_loop()
{
    char buf[65536];
    for (;;) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (stop_reading_ || out_ < 0) return;
        }
        pollfd p{out_, POLLIN, 0};
        // The 50 ms limit brings the loop back to the stop flag even when no output comes.
        if (poll(&p, 1, 50) <= 0) continue;
        ssize_t n = read(out_, buf, sizeof buf);
        if (n <= 0) return;
        std::lock_guard<std::mutex> hold(lock_);
        out_bytes_.append(buf, (size_t)n);
    }
}

bool monitor_child::send(const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(in_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += (size_t)n;
    }
    return true;
}

void monitor_child::close_stdin()
{
    if (in_ >= 0) close(in_);
    in_ = -1;
}

void monitor_child::close_stdout()
{
    {
        std::lock_guard<std::mutex> hold(lock_);
        stop_reading_ = true;
    }
    // Joined after lock_ is released, since the reader needs it to see the flag, and before out_
    // is closed under its poll.
    if (reader_.joinable()) reader_.join();
    if (out_ >= 0) close(out_);
    out_ = -1;
}

std::string monitor_child::out()
{
    std::lock_guard<std::mutex> hold(lock_);
    return out_bytes_;
}

size_t monitor_child::out_size()
{
    std::lock_guard<std::mutex> hold(lock_);
    return out_bytes_.size();
}

bool monitor_child::wait_out(size_t n, int timeout_ms)
{
    return wait_until([&] { return out_size() >= n; }, timeout_ms);
}

bool monitor_child::running()
{
    if (pid_ <= 0) return false;
    int st;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
        // Death by a signal is reported as 128 plus its number: SIGKILL, 9, gives 137.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        pid_ = -1;
        return false;
    }
    return true;
}

int monitor_child::wait_exit(int timeout_ms)
{
    if (!wait_until([&] { return !running(); }, timeout_ms)) return -1;
    return status_;
}

int monitor_child::stop()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        int st = 0;
        while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        pid_ = -1;
    }
    close_stdin();
    close_stdout();
    return status_;
}
