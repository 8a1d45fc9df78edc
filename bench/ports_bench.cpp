// quibex_ports on the simulated PC: from a board appearing to its add document on standard
// output, and from its removal to the gone document less the 1.6 s grace, each beside the time
// the device-change notification itself takes to reach a listener, in the same rounds.
#include "platform/sim/simpc_notify.h"
#include "tests/support/child_process.h"
#include "tests/support/simpc_world.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;
const double GRACE_S = 1.6;

std::string bin(const char* name) { return std::string(QUIBEX_BIN_DIR) + "/" + name; }


// quibex_ports with its standard output on a pipe that the benchmark reads.
struct ports_child {
    pid_t pid = -1;
    int out = -1;
    std::string text;
    bool start()
    {
        int p[2];
        if (pipe(p) != 0) return false;
        pid = fork();
        if (pid == 0) {
            dup2(p[1], 1);
            close(p[0]);
            close(p[1]);
            execl(bin("quibex_ports").c_str(), "quibex_ports", (char*)nullptr);
            _exit(127);
        }
        close(p[1]);
        out = p[0];
        return pid > 0;
    }
    ~ports_child()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (out >= 0) close(out);
    }
};

// Waits for the next notification on notify_fd and the next document holding marker on the
// tool's output; the seconds from t0 to each.
bool time_both(ports_child& ports, int notify_fd, const std::string& marker, clock_type::time_point t0,
               double* notify_s, double* doc_s)
{
    *notify_s = *doc_s = -1;
    size_t from = ports.text.size();
    while (*notify_s < 0 || *doc_s < 0) {
        pollfd fds[2] = {{notify_fd, POLLIN, 0}, {ports.out, POLLIN, 0}};
        if (poll(fds, 2, 5000) <= 0) return false;
        double now = std::chrono::duration<double>(clock_type::now() - t0).count();
        if (fds[0].revents) {
            device_change n;
            while (simpc_notify_read(notify_fd, &n) == 1)
                if (*notify_s < 0) *notify_s = now;
        }
        if (fds[1].revents) {
            char buf[4096];
            ssize_t got = read(ports.out, buf, sizeof buf);
            if (got <= 0) return false;
            ports.text.append(buf, (size_t)got);
            if (*doc_s < 0 && ports.text.find(marker, from) != std::string::npos) *doc_s = now;
        }
    }
    return true;
}

void BM_PortsDocumentsBesideNotifications(benchmark::State& state)
{
    simpc_world world;
    if (!world.start()) {
        state.SkipWithError("the simulated PC did not start");
        return;
    }
    int notify_fd = simpc_notify_open();
    ports_child ports;
    if (notify_fd < 0 || !ports.start()) {
        state.SkipWithError("no listener or no quibex_ports");
        return;
    }
    wait_until([&] { return world.ok({"wait", "subscribers", "2", "timeout=100"}); }, 10000);
    double add = 0, add_notify = 0, gone = 0, gone_notify = 0;
    for (auto _ : state) {
        double n_s, d_s;
        auto t0 = clock_type::now();
        world.ok({"plug", "5", "pid=0x0483", "ver=0x0279", "com=9"});
        if (!time_both(ports, notify_fd, "\"online\": true", t0, &n_s, &d_s)) {
            state.SkipWithError("no add document");
            break;
        }
        add += d_s;
        add_notify += n_s;
        state.SetIterationTime(d_s);
        t0 = clock_type::now();
        world.ok({"unplug", "5"});
        if (!time_both(ports, notify_fd, "\"online\": false", t0, &n_s, &d_s)) {
            state.SkipWithError("no gone document");
            break;
        }
        gone += d_s - GRACE_S;
        gone_notify += n_s;
    }
    double rounds = (double)state.iterations();
    state.counters["add_ms"] = 1000 * add / rounds;
    state.counters["add_notify_ms"] = 1000 * add_notify / rounds;
    state.counters["gone_past_grace_ms"] = 1000 * gone / rounds;
    state.counters["gone_notify_ms"] = 1000 * gone_notify / rounds;
    simpc_notify_close(notify_fd);
}
BENCHMARK(BM_PortsDocumentsBesideNotifications)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
