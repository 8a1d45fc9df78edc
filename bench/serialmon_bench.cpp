// quibex_serialmon on the simulated PC, its fast path beside a plain pipe copy of the same
// bytes in the same run: a COM board streaming flat out to stdout, an emulated-serial board
// doing the same in 64-byte reports, and stdin through an echoing board back to stdout.
// Targets, as shares of the pipe's rate measured beside them (met_target says 1 or 0): the COM
// stream 15%, the emulated-serial stream 2% (one 64-byte report per read), the echo 5% (stdin
// is read 100 bytes at a time). Each iteration's bytes are checked, in order.
#include "tests/support/child_process.h"
#include "tests/support/simpc_world.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

std::string bin(const char* name) { return std::string(QUIBEX_BIN_DIR) + "/" + name; }


// A child with its stdin and stdout on pipes held here.
struct piped_child {
    pid_t pid = -1;
    int in = -1, out = -1;
    bool start(const std::vector<std::string>& argv, const std::string& err_path)
    {
        int i[2], o[2];
        if (pipe2(i, O_CLOEXEC) || pipe2(o, O_CLOEXEC)) return false;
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
            _exit(127);
        }
        close(i[0]);
        close(o[1]);
        in = i[1];
        out = o[0];
        return pid > 0;
    }
    ~piped_child()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (in >= 0) close(in);
        if (out >= 0) close(out);
    }
};

// Reads n bytes from fd, checking the 'A'..'Z' pattern when asked; the seconds it took from
// t0, or -1 when the bytes stopped coming or were wrong.
double read_bytes(int fd, size_t n, clock_type::time_point t0, bool pattern)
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
            std::fprintf(stderr, "the output ended after %zu of %zu bytes\n", got, n);
            return -1;
        }
        if (pattern)
            for (ssize_t k = 0; k < r; ++k)
                if (buf[(size_t)k] != (char)('A' + (got + (size_t)k) % 26)) {
                    std::fprintf(stderr, "byte %zu is %d\n", got + (size_t)k, buf[(size_t)k]);
                    return -1;
                }
        got += (size_t)r;
    }
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// The same n bytes through a plain pipe, written by a thread in 4 KiB pieces.
double pipe_copy_seconds(size_t n)
{
    int p[2];
    if (pipe(p) != 0) return -1;
    auto t0 = clock_type::now();
    std::thread writer([&] {
        std::string chunk(4096, 0);
        for (size_t at = 0; at < n; at += chunk.size()) {
            size_t len = std::min(chunk.size(), n - at);
            for (size_t k = 0; k < len; ++k) chunk[k] = (char)('A' + (at + k) % 26);
            if (write(p[1], chunk.data(), len) != (ssize_t)len) break;
        }
        close(p[1]);
    });
    double s = read_bytes(p[0], n, t0, true);
    writer.join();
    close(p[0]);
    return s;
}

void report(benchmark::State& state, size_t n, double monitor_s, double pipe_s, double target_share)
{
    double rounds = (double)state.iterations();
    state.SetBytesProcessed((int64_t)(n * state.iterations()));
    state.counters["monitor_MBps"] = (double)n * rounds / monitor_s / 1e6;
    state.counters["pipe_MBps"] = (double)n * rounds / pipe_s / 1e6;
    state.counters["share_of_pipe"] = pipe_s / monitor_s;
    state.counters["met_target"] = pipe_s / monitor_s >= target_share ? 1 : 0;
}

void board_to_stdout(benchmark::State& state, const char* pid, size_t n, double target_share)
{
    std::signal(SIGPIPE, SIG_IGN);
    simpc_world world;
    piped_child mon;
    if (!world.start() || !world.ok({"plug", "1", pid, "com=5"}) ||
        !mon.start({bin("quibex_serialmon"), "usb:0/140000/0/1"}, world.dir + "/monitor-err.txt") ||
        !world.ok({"wait", "open", "1", "timeout=10000"})) {
        state.SkipWithError("no world, board or monitor");
        return;
    }
    double monitor_s = 0, pipe_s = 0;
    for (auto _ : state) {
        auto t0 = clock_type::now();
        // An open channel starts the stream at once.
        world.ok({"mode", "1", "stream", std::to_string(n)});
        double s = read_bytes(mon.out, n, t0, true);
        if (s < 0) {
            state.SkipWithError("the stream stopped or came wrong");
            return;
        }
        state.SetIterationTime(s);
        monitor_s += s;
        pipe_s += pipe_copy_seconds(n);
    }
    report(state, n, monitor_s, pipe_s, target_share);
}

void BM_ComBoardStreamToStdout(benchmark::State& state) { board_to_stdout(state, "pid=0x0483", 32u << 20, 0.15); }
BENCHMARK(BM_ComBoardStreamToStdout)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_EmulatedSerialStreamToStdout(benchmark::State& state) { board_to_stdout(state, "pid=0x0486", 2u << 20, 0.02); }
BENCHMARK(BM_EmulatedSerialStreamToStdout)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// stdin in, through an echoing COM board, back on stdout.
void BM_StdinThroughEchoBoardToStdout(benchmark::State& state)
{
    std::signal(SIGPIPE, SIG_IGN);
    const size_t n = 1u << 20;
    simpc_world world;
    piped_child mon;
    if (!world.start() || !world.ok({"plug", "1", "pid=0x0483", "com=5", "mode=echo"}) ||
        !mon.start({bin("quibex_serialmon"), "usb:0/140000/0/1"}, world.dir + "/monitor-err.txt") ||
        !world.ok({"wait", "open", "1", "timeout=10000"})) {
        state.SkipWithError("no world, board or monitor");
        return;
    }
    std::string bytes(n, 0);
    for (size_t k = 0; k < n; ++k) bytes[k] = (char)('A' + k % 26);
    double monitor_s = 0, pipe_s = 0;
    for (auto _ : state) {
        auto t0 = clock_type::now();
        std::thread feeder([&] {
            for (size_t at = 0; at < n;) {
                ssize_t w = write(mon.in, bytes.data() + at, std::min<size_t>(4096, n - at));
                if (w <= 0) break;
                at += (size_t)w;
            }
        });
        double s = read_bytes(mon.out, n, t0, true);
        feeder.join();
        if (s < 0) {
            state.SkipWithError("the echo stopped or came wrong");
            return;
        }
        state.SetIterationTime(s);
        monitor_s += s;
        pipe_s += pipe_copy_seconds(n);
    }
    report(state, n, monitor_s, pipe_s, 0.05);
}
BENCHMARK(BM_StdinThroughEchoBoardToStdout)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
