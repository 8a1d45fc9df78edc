// bench/child_pipes.cpp - a program under measurement on pipes, and its checked stream.
#include "child_pipes.h"

#include <algorithm>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

bool piped_child::start(const std::vector<std::string>& argv, const std::string& err_path)
{
    int i[2], o[2];
    // Close-on-exec keeps these ends out of programs started later. The dup2 copies on 0 and 1
    // don't carry the flag, so they survive execv.
    if (pipe2(i, O_CLOEXEC) || pipe2(o, O_CLOEXEC)) return false;
    // Gone before the child starts: a waiter for its lines must not find a previous run's.
    unlink(err_path.c_str());
    pid = fork();
    if (pid == 0) {
        dup2(i[0], 0);
        dup2(o[1], 1);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(err, 2);
        std::vector<char*> a;
        for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        execv(a[0], a.data());
        // Reached only when execv failed. The parent's start still returns true, so the failure
        // shows up as end of file on out.
        _exit(127);
    }
    close(i[0]);
    // If the parent kept o[1] open, reading out would never reach end of file after the child
    // ended.
    close(o[1]);
    in = i[1];
    out = o[0];
    return pid > 0;
}

bool piped_child::say(const std::string& line)
{
    return write(in, line.data(), line.size()) == (ssize_t)line.size();
}

bool piped_child::read_until(const std::string& marker, size_t from)
{
    // Searching all of text again after each read finds a marker split over two reads. The 10 s
    // limit restarts with each chunk.
    while (text.find(marker, from) == std::string::npos) {
        pollfd p{out, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) return false;
        char buf[4096];
        ssize_t r = read(out, buf, sizeof buf);
        if (r <= 0) return false;
        text.append(buf, (size_t)r);
    }
    return true;
}

void piped_child::stop()
{
    // Only a real pid may be signalled: kill with -1 goes to every process this one may signal.
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    if (in >= 0) close(in);
    if (out >= 0) close(out);
    // Makes a second stop, such as the destructor's after an explicit call, do nothing.
    pid = in = out = -1;
}

double read_bytes(int fd, size_t n, std::chrono::steady_clock::time_point t0, bool pattern)
{
    std::vector<char> buf(1 << 16);
    size_t got = 0;
    while (got < n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) {
            std::fprintf(stderr, "nothing more after %zu of %zu bytes\n", got, n);
            return -1;
        }
        ssize_t r = read(fd, buf.data(), buf.size());
        if (r <= 0) {
            std::fprintf(stderr, "the output ended after %zu of %zu bytes (%s)\n", got, n,
                         r < 0 ? std::strerror(errno) : "end of file");
            return -1;
        }
        // got is the stream offset of buf[0]: after 65536 bytes the next must be 'Q', as 65536 %
        // 26 is 16.
        if (pattern)
            for (ssize_t k = 0; k < r; ++k)
                if (buf[(size_t)k] != (char)('A' + (got + (size_t)k) % 26)) {
                    std::fprintf(stderr, "byte %zu is %d\n", got + (size_t)k, buf[(size_t)k]);
                    return -1;
                }
        got += (size_t)r;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void fill_pattern(char* p, size_t len, size_t at)
{
    for (size_t k = 0; k < len; ++k) p[k] = (char)('A' + (at + k) % 26);
}

bool write_all(int fd, const char* p, size_t len)
{
    for (size_t off = 0; off < len;) {
        ssize_t w = write(fd, p + off, len - off);
        if (w <= 0) return false;
        off += (size_t)w;
    }
    return true;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    // For an even count this is the upper middle value: 3 for 1, 2, 3, 4.
    return v.empty() ? 0 : v[v.size() / 2];
}
