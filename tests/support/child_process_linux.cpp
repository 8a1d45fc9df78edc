/*
 * Starts programs with fork and execve, either with their streams on pipes until they end or in
 * the background with output in files. Both ways build the argument and environment arrays before
 * the fork and turn the wait status into one number. A background program is reaped once, by
 * whichever of running() and stop() first sees its end, and the status is kept for later calls.
 * Temporary directories collect in one list for the process, which removes them at normal exit.
 */
#include "child_process.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace {

// The pointers borrow from v, so v must outlive the result unchanged; execve needs the closing
// null.
std::vector<char*> c_strings(const std::vector<std::string>& v)
{
    std::vector<char*> out;
    for (auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

std::vector<std::string> merged_env(const std::vector<std::string>& extra)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        // Comparing the "=" too keeps an extra "PATHS=x" from replacing an inherited PATH.
        for (auto& x : extra)
            if (x.compare(0, name.size() + 1, name + "=") == 0) replaced = true;
        if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

int decode_status(int st)
{
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
    return -1;
}

long long now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

void pause_ms(int ms)
{
    timespec ts{ms / 1000, (long)(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

child_result run_child(const std::vector<std::string>& argv, const std::string& stdin_data,
                       int timeout_ms, const std::vector<std::string>& env)
{
    child_result res;
    int in[2], out[2], err[2];
    // The dup2 copies in the child lose the close-on-exec flag while the originals keep it, so the
    // program does not hold the write end of its own input, which would hide the end of file.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return res;
    std::vector<std::string> envs = merged_env(env);
    auto cargv = c_strings(argv);
    auto cenv = c_strings(envs);
    long long started = now_ms();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        execve(cargv[0], cargv.data(), cenv.data());
        _exit(127);
    }
    // While the parent held these write ends, its reads of the output would never meet an end of
    // file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (pid < 0) {
        close(in[1]);
        close(out[0]);
        close(err[0]);
        return res;
    }
    // Writing to a child that has closed its input then fails with an error instead of killing
    // this process; the setting outlasts the call.
    std::signal(SIGPIPE, SIG_IGN);
    size_t fed = 0;
    if (stdin_data.empty()) {
        close(in[1]);
        in[1] = -1;
    }
    long long deadline = now_ms() + timeout_ms;
    bool out_open = true, err_open = true;
    // The loop ends when both outputs close, not when the child exits: a grandchild that inherited
    // them keeps it going up to the deadline.
    while (out_open || err_open) {
        long long left = deadline - now_ms();
        if (left <= 0) {
            res.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        pollfd fds[3];
        int n = 0;
        if (out_open) fds[n++] = {out[0], POLLIN, 0};
        if (err_open) fds[n++] = {err[0], POLLIN, 0};
        if (in[1] >= 0) fds[n++] = {in[1], POLLOUT, 0};
        if (poll(fds, (nfds_t)n, (int)(left < 100 ? left : 100)) < 0 && errno != EINTR) break;
        for (int i = 0; i < n; ++i) {
            if (!fds[i].revents) continue;
            if (fds[i].fd == in[1]) {
                ssize_t w = write(in[1], stdin_data.data() + fed, stdin_data.size() - fed);
                if (w > 0) fed += (size_t)w;
                if (w < 0 || fed == stdin_data.size()) {
                    close(in[1]);
                    in[1] = -1;
                }
                continue;
            }
            char buf[4096];
            ssize_t r = read(fds[i].fd, buf, sizeof buf);
            bool is_out = fds[i].fd == out[0];
            if (r > 0) (is_out ? res.out : res.err).append(buf, (size_t)r);
            else (is_out ? out_open : err_open) = false;
        }
    }
    if (in[1] >= 0) close(in[1]);
    close(out[0]);
    close(err[0]);
    int st = 0;
    rusage usage{};
    while (wait4(pid, &st, 0, &usage) < 0 && errno == EINTR) {
    }
    res.wall_ms = now_ms() - started;
    // For 1.2 s user and 0.35 s system time, the seconds give 1000 and the microseconds 550, so
    // 1550 ms.
    res.cpu_ms = (long long)(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000 +
                 (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
    res.exit_status = decode_status(st);
    return res;
}

long long process_cpu_ms(pid_t pid)
{
    // Fields 14 and 15 of /proc/<pid>/stat, in clock ticks; the name in field 2 may hold blanks.
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The name may itself hold a parenthesis, so the last one ends it. Two characters on, field 3
    // begins; skipping fields 3 to 13 leaves utime next.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::string skip;
    for (int i = 3; i < 14; ++i) fields >> skip;
    long long utime = -1, stime = -1;
    fields >> utime >> stime;
    if (utime < 0 || stime < 0) return -1;
    return (utime + stime) * 1000 / sysconf(_SC_CLK_TCK);
}

bool background_child::start(const std::vector<std::string>& argv, const std::string& out_path,
                             const std::string& err_path, const std::vector<std::string>& env)
{
    stop();
    std::vector<std::string> envs = merged_env(env);
    auto cargv = c_strings(argv);
    auto cenv = c_strings(envs);
    pid_t pid = fork();
    if (pid == 0) {
        int devnull = open("/dev/null", O_RDWR);
        int o = out_path.empty() ? devnull : open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = err_path.empty() ? devnull : open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(devnull, 0);
        dup2(o, 1);
        dup2(e, 2);
        // A process group of its own lets stop() kill the program's descendants along with it.
        setpgid(0, 0);
        execve(cargv[0], cargv.data(), cenv.data());
        _exit(127);
    }
    pid_ = pid;
    status_ = -1;
    // True means only that the fork worked; a failed execve shows up later as exit status 127.
    return pid > 0;
}

bool background_child::running()
{
    if (pid_ <= 0) return false;
    int st;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        status_ = decode_status(st);
        // Once reaped, the pid may be reused by the system, so it is forgotten and stop() can no
        // longer signal it.
        pid_ = -1;
        return false;
    }
    return true;
}

int background_child::stop(int grace_ms)
{
    if (pid_ <= 0) return status_;
    kill(pid_, SIGTERM);
    int st = 0;
    for (int waited = 0;; waited += 10) {
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) break;
        if (waited >= grace_ms) {
            // The group goes first, then the process alone in case it has not yet reached its
            // setpgid. A program that ends within the grace time skips this, and its descendants
            // are left running.
            kill(-pid_, SIGKILL);
            kill(pid_, SIGKILL);
            waitpid(pid_, &st, 0);
            break;
        }
        pause_ms(10);
    }
    status_ = decode_status(st);
    pid_ = -1;
    return status_;
}

namespace {

// Every temporary folder of this process, removed when it ends; a forked child that exits
// (a death test) leaves them to the process that made them.
struct temp_dir_list {
    pid_t owner = getpid();
    std::vector<std::string> dirs;
    ~temp_dir_list()
    {
        if (getpid() != owner) return;
        for (auto& d : dirs) {
            std::error_code ignored;
            std::filesystem::remove_all(d, ignored);
        }
    }
};

temp_dir_list& temp_dirs()
{
    // Built on first use, so the owner is the process that made the first directory.
    static temp_dir_list list;
    return list;
}

}  // namespace

std::string make_temp_dir(const std::string& tag)
{
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/quibex-" + tag + "_XXXXXX";
    // mkdtemp writes the final name over the X's, hence a writable, null-terminated copy.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data())) return "";
    temp_dirs().dirs.push_back(buf.data());
    return buf.data();
}

std::string read_file(const std::string& path)
{
    // A file that cannot be opened reads as empty, which process_cpu_ms turns into -1 for a
    // process that has gone.
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << bytes;
}
