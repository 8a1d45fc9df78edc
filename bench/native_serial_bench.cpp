// quibex_serialmon of the native build on a faked COM board (a USB tree under the umockdev
// preload whose tty node is a pseudo-terminal), each path beside a plain program on the same
// terminal in the same run, every byte checked, in order:
// - the board streaming flat out to stdout, beside `cat` of the same terminal; target 0.95;
// - stdin to the board, beside a plain pipe of the same bytes (target 0.5) and beside `cat`
//   copying a pipe to the same terminal (what the channel itself carries).
// The monitor is started for each round and ended after it, so that only one program at a
// time reads or writes the terminal. The share is the median of the rounds' shares.
#include "bench/child_pipes.h"
#include "tests/linux/support/testbed.h"
#include "tests/linux/support/umockdev_preload.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

// One COM board on root port 1 of the faked machine's xHCI controller (00:14.0).
const char* const SOCKET = "1";
const char* const LOCATION = "usb:0/140000/0/1";

testbed::Machine* machine = nullptr;
std::string node;  // the board's /dev/ttyACMn
int board = -1;    // the terminal's master side: the board's end

std::string bin(const char* name) { return std::string(QUIBEX_BIN_DIR) + "/" + name; }

bool make_board()
{
    if (machine) return board >= 0;
    machine = new testbed::Machine;
    const testbed::Plugged& p = machine->plug(SOCKET, testbed::Board{});
    node = p.tty;
    board = p.tty_master;
    if (board < 0 || node.empty()) return false;
    // Raw at the board's end too: nothing it is sent is echoed back to it.
    termios t;
    tcgetattr(board, &t);
    cfmakeraw(&t);
    tcsetattr(board, TCSANOW, &t);
    return true;
}

// Empties the terminal both ways between rounds.
void drain_board()
{
    tcflush(board, TCIOFLUSH);
    char buf[4096];
    for (int k = 0; k < 1000; ++k) {
        pollfd p{board, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0 || read(board, buf, sizeof buf) <= 0) break;
    }
}

// The board sends n pattern bytes, in 64 KiB writes.
std::thread board_sends(size_t n)
{
    return std::thread([n] {
        std::vector<char> chunk(65536);
        for (size_t at = 0; at < n; at += chunk.size()) {
            size_t len = std::min(chunk.size(), n - at);
            fill_pattern(chunk.data(), len, at);
            if (!write_all(board, chunk.data(), len)) return;
        }
    });
}

// Waits for text in a file that a child writes; false after timeout_ms.
bool file_says(const std::string& path, const char* text, int timeout_ms)
{
    for (int waited = 0; waited < timeout_ms; waited += 10) {
        std::ifstream in(path);
        std::stringstream all;
        all << in.rdbuf();
        if (all.str().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Whether the process has a pseudo-terminal open (the faked node is one): the board's end reads
// nothing but an error until the terminal's end is open. False after timeout_ms.
bool has_terminal_open(pid_t pid, int timeout_ms)
{
    std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
    for (int waited = 0; waited < timeout_ms; waited += 5) {
        for (int fd = 0; fd < 64; ++fd) {
            char target[256];
            ssize_t len = readlink((dir + std::to_string(fd)).c_str(), target, sizeof target - 1);
            if (len > 0 && std::string(target, (size_t)len).rfind("/dev/pts/", 0) == 0) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// The monitor on the board, its port open.
bool start_monitor(piped_child& mon, const std::string& err)
{
    return mon.start({bin("quibex_serialmon"), LOCATION}, err) && file_says(err, "Opened ", 10000);
}

// Without a monitor on the board (no native device backend yet) the baseline is still shown.
void no_monitor(benchmark::State& state, const char* baseline, size_t n, double seconds)
{
    std::fprintf(stderr, "%s alone: %.1f MB/s\n", baseline, seconds > 0 ? (double)n / seconds / 1e6 : 0.0);
    state.SkipWithError("the monitor did not open the board");
}

std::string err_path(const char* what) { return std::string("/tmp/quibex-native-bench-") + what + ".txt"; }

void BM_TtyBoardStreamToStdout(benchmark::State& state)
{
    std::signal(SIGPIPE, SIG_IGN);
    const size_t n = 32u << 20;
    if (!make_board()) return state.SkipWithError("no faked board");
    std::vector<double> shares;
    double monitor_s = 0, cat_s = 0;
    for (auto _ : state) {
        drain_board();
        double s = -1, plain;
        {
            piped_child cat;
            if (!cat.start({"/bin/cat", node}, err_path("cat")) || !has_terminal_open(cat.pid, 5000))
                return state.SkipWithError("no cat on the terminal");
            auto t0 = clock_type::now();
            std::thread sender = board_sends(n);
            plain = read_bytes(cat.out, n, t0, true);
            cat.stop();
            sender.join();
        }
        drain_board();
        {
            piped_child mon;
            if (!start_monitor(mon, err_path("stream"))) return no_monitor(state, "cat", n, plain);
            auto t0 = clock_type::now();
            std::thread sender = board_sends(n);
            s = read_bytes(mon.out, n, t0, true);
            mon.stop();
            sender.join();
        }
        if (plain < 0) return state.SkipWithError("cat's stream stopped or came wrong");
        if (s < 0) return state.SkipWithError("the monitor's stream stopped or came wrong");
        state.SetIterationTime(s);
        monitor_s += s;
        cat_s += plain;
        shares.push_back(plain / s);
    }
    double rounds = (double)state.iterations();
    state.counters["monitor_MBps"] = (double)n * rounds / monitor_s / 1e6;
    state.counters["cat_MBps"] = (double)n * rounds / cat_s / 1e6;
    state.counters["share_of_cat"] = median(shares);
    state.counters["met_target"] = median(shares) >= 0.95 ? 1 : 0;
}
BENCHMARK(BM_TtyBoardStreamToStdout)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);

// What the board receives of n pattern bytes: seconds from t0, or -1.
double board_receives(size_t n, clock_type::time_point t0) { return read_bytes(board, n, t0, true); }

// n pattern bytes into fd in 4 KiB writes, on a thread.
std::thread feed(int fd, size_t n)
{
    return std::thread([fd, n] {
        std::string chunk(4096, 0);
        for (size_t at = 0; at < n; at += chunk.size()) {
            size_t len = std::min(chunk.size(), n - at);
            fill_pattern(&chunk[0], len, at);
            if (!write_all(fd, chunk.data(), len)) return;
        }
    });
}

double pipe_seconds(size_t n)
{
    int p[2];
    if (pipe(p) != 0) return -1;
    auto t0 = clock_type::now();
    std::thread feeder = feed(p[1], n);
    double s = read_bytes(p[0], n, t0, true);
    feeder.join();
    close(p[0]);
    close(p[1]);
    return s;
}

void BM_StdinToTtyBoard(benchmark::State& state)
{
    std::signal(SIGPIPE, SIG_IGN);
    const size_t n = 8u << 20;
    if (!make_board()) return state.SkipWithError("no faked board");
    std::vector<double> of_pipe, of_cat;
    double monitor_s = 0, pipe_s = 0, cat_s = 0;
    for (auto _ : state) {
        drain_board();
        double s = -1, plain;
        {
            // cat's output is the terminal: a shell puts it there, under the same preload.
            piped_child cat;
            if (!cat.start({"/bin/sh", "-c", "exec cat > " + node}, err_path("cat-in")) ||
                !has_terminal_open(cat.pid, 5000))
                return state.SkipWithError("no cat on the terminal");
            auto t0 = clock_type::now();
            std::thread feeder = feed(cat.in, n);
            plain = board_receives(n, t0);
            cat.stop();
            feeder.join();
        }
        drain_board();
        {
            piped_child mon;
            if (!start_monitor(mon, err_path("stdin"))) return no_monitor(state, "cat to the terminal", n, plain);
            auto t0 = clock_type::now();
            std::thread feeder = feed(mon.in, n);
            s = board_receives(n, t0);
            mon.stop();
            feeder.join();
        }
        double pipe = pipe_seconds(n);
        if (plain < 0) return state.SkipWithError("cat's stream stopped or came wrong");
        if (s < 0) return state.SkipWithError("the monitor's stream stopped or came wrong");
        if (pipe < 0) return state.SkipWithError("the pipe's stream stopped or came wrong");
        state.SetIterationTime(s);
        monitor_s += s;
        pipe_s += pipe;
        cat_s += plain;
        of_pipe.push_back(pipe / s);
        of_cat.push_back(plain / s);
    }
    double rounds = (double)state.iterations();
    state.counters["monitor_MBps"] = (double)n * rounds / monitor_s / 1e6;
    state.counters["pipe_MBps"] = (double)n * rounds / pipe_s / 1e6;
    state.counters["cat_to_tty_MBps"] = (double)n * rounds / cat_s / 1e6;
    state.counters["share_of_pipe"] = median(of_pipe);
    state.counters["share_of_cat_to_tty"] = median(of_cat);
    state.counters["met_target"] = median(of_pipe) >= 0.5 ? 1 : 0;
}
BENCHMARK(BM_StdinToTtyBoard)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    // The pty's modem lines first, so that its ioctl comes before umockdev's.
    const char* preload = std::getenv("LD_PRELOAD");
    if (!preload || !std::strstr(preload, PTY_MODEM_LINES_PRELOAD)) {
        setenv("LD_PRELOAD", PTY_MODEM_LINES_PRELOAD ":libumockdev-preload.so.0", 1);
        execv("/proc/self/exe", argv);
        std::perror("execv");
        return 1;
    }
    run_under_umockdev_preload(argv);
    enter_private_network_for_events();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    delete machine;
    return 0;
}
