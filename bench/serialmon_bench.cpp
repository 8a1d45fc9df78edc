// quibex_serialmon on the simulated PC, each path beside a plain copy over the same kind of
// channel in the same run, every byte checked, in order:
// - a COM board streaming flat out to stdout, beside a plain copy of a pseudo-terminal to a
//   pipe (what `cat` of the terminal does); target 0.95 of its rate;
// - an emulated-serial board doing the same in 65-byte reports, beside a plain copy of 65-byte
//   packets over a socket pair to a pipe; target 0.8 of its rate;
// - stdin through an echoing COM board back to stdout, beside a pipe copy (target 0.5) and
//   beside the same channels without the monitor (pipe, pseudo-terminal both ways, pipe);
// - the idle monitor on a COM port: its wake-ups a second (the port's read timeouts end a read
//   every 16 ms, as the system's serial driver does with the monitor's timeouts).
// The share is the median of the rounds' shares; met_target says 1 or 0.
#include "bench/child_pipes.h"
#include "tests/support/child_process.h"
#include "tests/support/private_network.h"
#include "tests/support/simpc_world.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/socket.h>
#include <termios.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

std::string bin(const char* name) { return std::string(QUIBEX_BIN_DIR) + "/" + name; }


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
            fill_pattern(&chunk[0], len, at);
            if (write(p[1], chunk.data(), len) != (ssize_t)len) break;
        }
        close(p[1]);
    });
    double s = read_bytes(p[0], n, t0, true);
    writer.join();
    close(p[0]);
    return s;
}

// A writer puts n pattern bytes into a pseudo-terminal's master in 64 KiB writes (as the
// simulated board does); a copier reads the terminal and writes what it got to a pipe.
double pty_copy_seconds(size_t n)
{
    int master, slave, p[2];
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return -1;
    termios t;
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    if (pipe(p) != 0) return -1;
    auto t0 = clock_type::now();
    std::thread writer([&] {
        std::vector<char> chunk(65536);
        for (size_t at = 0; at < n;) {
            size_t len = std::min(chunk.size(), n - at);
            fill_pattern(chunk.data(), len, at);
            for (size_t off = 0; off < len;) {
                ssize_t w = write(master, chunk.data() + off, len - off);
                if (w <= 0) return;
                off += (size_t)w;
            }
            at += len;
        }
    });
    std::thread copier([&] {
        std::vector<char> buf(16384);
        for (size_t got = 0; got < n;) {
            ssize_t r = read(slave, buf.data(), buf.size());
            if (r <= 0 || write(p[1], buf.data(), (size_t)r) != r) break;
            got += (size_t)r;
        }
        close(p[1]);
    });
    double s = read_bytes(p[0], n, t0, true);
    writer.join();
    copier.join();
    close(p[0]);
    close(master);
    close(slave);
    return s;
}

// A writer sends n pattern bytes as 65-byte packets (report number 0 and 64 data bytes) over
// a packet socket pair; a copier takes each packet's data bytes and writes them to a pipe,
// gathering whatever is waiting into one write.
double packet_copy_seconds(size_t n)
{
    int sv[2], p[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0 || pipe(p) != 0) return -1;
    auto t0 = clock_type::now();
    std::thread writer([&] {
        char report[65];
        for (size_t at = 0; at < n; at += 64) {
            report[0] = 0;
            fill_pattern(report + 1, 64, at);
            if (send(sv[0], report, sizeof report, 0) != (ssize_t)sizeof report) return;
        }
    });
    std::thread copier([&] {
        std::vector<char> out(65536);
        size_t used = 0, got = 0;
        char report[65];
        while (got < n) {
            ssize_t r = recv(sv[1], report, sizeof report, used ? MSG_DONTWAIT : 0);
            if (r < 0 && errno == EAGAIN) {
                if (write(p[1], out.data(), used) != (ssize_t)used) break;
                used = 0;
                continue;
            }
            if (r != (ssize_t)sizeof report) break;
            size_t data = std::min<size_t>(64, n - got);
            std::memcpy(out.data() + used, report + 1, data);
            used += data;
            got += data;
            if (used + 64 > out.size() || got == n) {
                if (write(p[1], out.data(), used) != (ssize_t)used) break;
                used = 0;
            }
        }
        close(p[1]);
    });
    double s = read_bytes(p[0], n, t0, true);
    writer.join();
    copier.join();
    close(p[0]);
    close(sv[0]);
    close(sv[1]);
    return s;
}

// The channels of the echo path without the monitor: a feeder writes n pattern bytes into a
// pipe in 4 KiB pieces; a copier takes the pipe to a pseudo-terminal's terminal side; an echo
// on the master side sends back what it reads, 4 KiB at a time (as the simulated board does);
// a second copier takes the terminal to a pipe. What the monitor could reach on these channels.
double pty_echo_seconds(size_t n)
{
    int master, slave, in[2], out[2];
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return -1;
    termios t;
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    if (pipe(in) != 0 || pipe(out) != 0) return -1;
    auto t0 = clock_type::now();
    std::thread feeder([&] {
        std::string chunk(4096, 0);
        for (size_t at = 0; at < n; at += chunk.size()) {
            size_t len = std::min(chunk.size(), n - at);
            fill_pattern(&chunk[0], len, at);
            if (!write_all(in[1], chunk.data(), len)) break;
        }
        close(in[1]);
    });
    std::thread to_board([&] {
        std::vector<char> buf(65536);
        for (ssize_t r; (r = read(in[0], buf.data(), buf.size())) > 0;)
            if (!write_all(slave, buf.data(), (size_t)r)) break;
    });
    std::thread echo([&] {
        char buf[4096];
        for (size_t got = 0; got < n;) {
            ssize_t r = read(master, buf, sizeof buf);
            if (r <= 0 || !write_all(master, buf, (size_t)r)) break;
            got += (size_t)r;
        }
    });
    std::thread from_board([&] {
        std::vector<char> buf(16384);
        for (size_t got = 0; got < n;) {
            ssize_t r = read(slave, buf.data(), buf.size());
            if (r <= 0 || !write_all(out[1], buf.data(), (size_t)r)) break;
            got += (size_t)r;
        }
        close(out[1]);
    });
    double s = read_bytes(out[0], n, t0, true);
    feeder.join();
    to_board.join();
    echo.join();
    from_board.join();
    for (int fd : {in[0], out[0], master, slave}) close(fd);
    return s;
}

// The share is the median of the rounds' shares, each round timing both side by side, so that
// a burst of load from other programs in one round does not decide it.
void report(benchmark::State& state, size_t n, double monitor_s, double plain_s, std::vector<double> shares,
            double target_share)
{
    double rounds = (double)state.iterations();
    state.SetBytesProcessed((int64_t)(n * state.iterations()));
    state.counters["monitor_MBps"] = (double)n * rounds / monitor_s / 1e6;
    state.counters["plain_MBps"] = (double)n * rounds / plain_s / 1e6;
    double share = median(shares);
    state.counters["share_of_plain"] = share;
    state.counters["met_target"] = share >= target_share ? 1 : 0;
}

void board_to_stdout(benchmark::State& state, const char* pid, size_t n, double (*plain_copy)(size_t),
                     double target_share)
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
    double monitor_s = 0, plain_s = 0;
    std::vector<double> shares;
    for (auto _ : state) {
        auto t0 = clock_type::now();
        // An open channel starts the stream at once.
        world.ok({"mode", "1", "stream", std::to_string(n)});
        double s = read_bytes(mon.out, n, t0, true);
        double plain = plain_copy(n);
        if (s < 0 || plain < 0) {
            state.SkipWithError("a stream stopped or came wrong");
            return;
        }
        state.SetIterationTime(s);
        monitor_s += s;
        plain_s += plain;
        shares.push_back(plain / s);
    }
    report(state, n, monitor_s, plain_s, shares, target_share);
}

void BM_ComBoardStreamToStdout(benchmark::State& state)
{
    board_to_stdout(state, "pid=0x0483", 64u << 20, pty_copy_seconds, 0.95);
}
BENCHMARK(BM_ComBoardStreamToStdout)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);

void BM_EmulatedSerialStreamToStdout(benchmark::State& state)
{
    board_to_stdout(state, "pid=0x0486", 16u << 20, packet_copy_seconds, 0.8);
}
BENCHMARK(BM_EmulatedSerialStreamToStdout)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);

// stdin in, through an echoing COM board, back on stdout: beside a plain pipe of the same
// bytes (the target), and beside the same path's channels without the monitor (a pipe, a
// pseudo-terminal both ways, a pipe), which bound what any relay over them reaches.
void BM_StdinThroughEchoBoardToStdout(benchmark::State& state)
{
    std::signal(SIGPIPE, SIG_IGN);
    const size_t n = 4u << 20;
    simpc_world world;
    piped_child mon;
    if (!world.start() || !world.ok({"plug", "1", "pid=0x0483", "com=5", "mode=echo"}) ||
        !mon.start({bin("quibex_serialmon"), "usb:0/140000/0/1"}, world.dir + "/monitor-err.txt") ||
        !world.ok({"wait", "open", "1", "timeout=10000"})) {
        state.SkipWithError("no world, board or monitor");
        return;
    }
    std::string bytes(n, 0);
    fill_pattern(&bytes[0], n, 0);
    double monitor_s = 0, pipe_s = 0, echo_s = 0;
    std::vector<double> of_pipe, of_echo;
    for (auto _ : state) {
        auto t0 = clock_type::now();
        std::thread feeder([&] {
            for (size_t at = 0; at < n; at += 4096)
                if (!write_all(mon.in, bytes.data() + at, std::min<size_t>(4096, n - at))) break;
        });
        double s = read_bytes(mon.out, n, t0, true);
        feeder.join();
        double pipe = pipe_copy_seconds(n), echo = pty_echo_seconds(n);
        if (s < 0 || pipe < 0 || echo < 0) {
            state.SkipWithError("the echo stopped or came wrong");
            return;
        }
        state.SetIterationTime(s);
        monitor_s += s;
        pipe_s += pipe;
        echo_s += echo;
        of_pipe.push_back(pipe / s);
        of_echo.push_back(echo / s);
    }
    report(state, n, monitor_s, pipe_s, of_pipe, 0.5);
    state.counters["plain_echo_MBps"] = (double)n * (double)state.iterations() / echo_s / 1e6;
    state.counters["share_of_plain_echo"] = median(of_echo);
}
BENCHMARK(BM_StdinThroughEchoBoardToStdout)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);

long voluntary_switches(pid_t pid, bool main_thread_only)
{
    std::string task = "/proc/" + std::to_string(pid) + "/task";
    long total = 0;
    std::vector<std::string> tids;
    if (main_thread_only) tids.push_back(std::to_string(pid));
    else if (DIR* d = opendir(task.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') tids.push_back(e->d_name);
        closedir(d);
    }
    for (const std::string& tid : tids) {
        std::ifstream in(task + "/" + tid + "/status");
        for (std::string l; std::getline(in, l);)
            if (l.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::atol(l.c_str() + 24);
    }
    return total;
}

// The monitor idle on an open COM port with nothing coming: how often it wakes.
void BM_IdleMonitorWakeups(benchmark::State& state)
{
    simpc_world world;
    piped_child mon;
    if (!world.start() || !world.ok({"plug", "1", "pid=0x0483", "com=5"}) ||
        !mon.start({bin("quibex_serialmon"), "usb:0/140000/0/1"}, world.dir + "/monitor-err.txt") ||
        !world.ok({"wait", "open", "1", "timeout=10000"})) {
        state.SkipWithError("no world, board or monitor");
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    double seconds = 0;
    long main_wakes = 0, all_wakes = 0;
    for (auto _ : state) {
        long m0 = voluntary_switches(mon.pid, true), a0 = voluntary_switches(mon.pid, false);
        auto t0 = clock_type::now();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        double s = std::chrono::duration<double>(clock_type::now() - t0).count();
        main_wakes += voluntary_switches(mon.pid, true) - m0;
        all_wakes += voluntary_switches(mon.pid, false) - a0;
        seconds += s;
        state.SetIterationTime(s);
    }
    state.counters["main_thread_wakeups_per_s"] = (double)main_wakes / seconds;
    state.counters["all_threads_wakeups_per_s"] = (double)all_wakes / seconds;
}
BENCHMARK(BM_IdleMonitorWakeups)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    // The monitor uploads its log to a Loader on fixed ports: keep off the machine's loopback,
    // where another program may listen there and hold each upload up for seconds.
    enter_private_network();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
