// bench/child_pipes.h - a program under measurement with its stdin and stdout on pipes held
// here, and the checked reading of its stream.
#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

struct piped_child {
    pid_t pid = -1;
    int in = -1, out = -1;
    std::string text;  // what was read of stdout by read_until
    // Starts argv[0] with stdin and stdout on pipes and stderr into err_path.
    bool start(const std::vector<std::string>& argv, const std::string& err_path);
    bool say(const std::string& line);
    // Reads stdout until marker appears after from; false after 10 s without it.
    bool read_until(const std::string& marker, size_t from);
    // Kills and reaps the child and closes its pipes: a thread still writing to it or to what
    // it held open (a terminal) is let go.
    void stop();
    ~piped_child() { stop(); }
};

// Reads n bytes from fd, checking the 'A'..'Z' pattern when asked; the seconds it took from
// t0, or -1 (with the reason on stderr) when the bytes stopped coming or were wrong.
double read_bytes(int fd, size_t n, std::chrono::steady_clock::time_point t0, bool pattern);

// The pattern read_bytes checks, from byte `at` of the stream.
void fill_pattern(char* p, size_t len, size_t at);
// Writes all of len bytes, however the descriptor takes them; false when it refused.
bool write_all(int fd, const char* p, size_t len);
// The middle of the values (0 for none).
double median(std::vector<double> v);
