// quibex_monitor and quibex_discovery on the simulated PC beside the programs they stand
// beside, in the same run: a board's stream to the monitor's TCP client against the same
// stream through quibex_serialmon to stdout (target: the monitor at 0.9 of serialmon's rate or
// better), and a board appearing to discovery's add event against quibex_ports' add document
// (target: discovery's mean within 1.1 times quibex_ports' mean, plus 1 ms). met_target says 1
// or 0. Each stream's bytes are checked, in order.
#include "bench/child_pipes.h"
#include "tests/support/child_process.h"
#include "tests/support/simpc_world.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

std::string bin(const char* name) { return std::string(QUIBEX_BIN_DIR) + "/" + name; }

// The monitor's client: a listener on 127.0.0.1 and, after OPEN, the monitor's connection.
int listen_loopback(int* port)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port in a is still 0, so bind lets the kernel pick a free one and getsockname reads it
    // back for the OPEN command.
    if (bind(s, (sockaddr*)&a, sizeof a) || listen(s, 2) || getsockname(s, (sockaddr*)&a, &len)) return -1;
    *port = ntohs(a.sin_port);
    return s;
}

// Keeps one board open in each program for the whole benchmark and streams n bytes through each in
// every round. pid goes into the plug commands as it stands, in the form "pid=0x0483".
void stream_beside_serialmon(benchmark::State& state, const char* pid, size_t n)
{
    // A write to a program that has exited then fails with an error instead of ending the
    // benchmark.
    std::signal(SIGPIPE, SIG_IGN);
    simpc_world world;
    piped_child serialmon, monitor;
    int port = 0, listener = listen_loopback(&port);
    // The order of these steps matters: the listener's port goes into OPEN, the boards are plugged
    // before the programs look for them, and both ports must be open before the first stream.
    if (listener < 0 || !world.start() || !world.ok({"plug", "1", pid, "com=5"}) || !world.ok({"plug", "2", pid, "com=6"}) ||
        !serialmon.start({bin("quibex_serialmon"), "usb:0/140000/0/1"}, world.dir + "/serialmon-err.txt") ||
        !monitor.start({bin("quibex_monitor")}, world.dir + "/monitor-err.txt") ||
        !monitor.say("HELLO 1 \"bench\"\nOPEN 127.0.0.1:" + std::to_string(port) + " usb:0/140000/0/2\n") ||
        !world.ok({"wait", "open", "1", "timeout=10000"}) || !world.ok({"wait", "open", "2", "timeout=10000"})) {
        state.SkipWithError("no world, boards or programs");
        return;
    }
    // The listener was ready before OPEN was sent, so the connection can wait in its backlog until
    // it is accepted here.
    int link = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (link < 0) {
        state.SkipWithError("the monitor did not connect");
        return;
    }
    double serialmon_s = 0, monitor_s = 0;
    int round = 0;
    for (auto _ : state) {
        // Taken in turns, so that neither always runs first.
        double s[2] = {0, 0};
        for (int k = 0; k < 2; ++k) {
            // Round 0 runs the monitor and then serialmon, round 1 the other way round. mon is
            // also the index into s: s[1] is the monitor's time, s[0] serialmon's.
            bool mon = (k + round) % 2 == 0;
            auto t0 = clock_type::now();
            world.ok({"mode", mon ? "2" : "1", "stream", std::to_string(n)});
            // All n bytes are read before the next turn starts, so the two streams don't compete.
            s[mon] = read_bytes(mon ? link : serialmon.out, n, t0, true);
        }
        ++round;
        // read_bytes gives -1 for a failed stream, which must not get into the sums.
        if (s[0] < 0 || s[1] < 0) {
            state.SkipWithError("a stream stopped or came wrong");
            break;
        }
        state.SetIterationTime(s[1]);
        serialmon_s += s[0];
        monitor_s += s[1];
    }
    close(link);
    close(listener);
    double rounds = (double)state.iterations();
    state.SetBytesProcessed((int64_t)(n * state.iterations()));
    state.counters["monitor_MBps"] = (double)n * rounds / monitor_s / 1e6;
    state.counters["serialmon_MBps"] = (double)n * rounds / serialmon_s / 1e6;
    // Both sides moved the same bytes, so the share of rates is the inverse share of times: 0.9 s
    // for serialmon against 1.0 s for the monitor gives 0.9.
    state.counters["share_of_serialmon"] = serialmon_s / monitor_s;
    state.counters["met_target"] = serialmon_s / monitor_s >= 0.9 ? 1 : 0;
}

void BM_ComStreamToMonitorClientBesideSerialmon(benchmark::State& state)
{
    stream_beside_serialmon(state, "pid=0x0483", 32u << 20);
}
BENCHMARK(BM_ComStreamToMonitorClientBesideSerialmon)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_EmulatedSerialStreamToMonitorClientBesideSerialmon(benchmark::State& state)
{
    stream_beside_serialmon(state, "pid=0x0486", 2u << 20);
}
BENCHMARK(BM_EmulatedSerialStreamToMonitorClientBesideSerialmon)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// Both programs see the same plug, and one poll loop times each from just before the plug command.
// Index 0 is quibex_ports and index 1 is quibex_discovery throughout.
void BM_AddEventBesideQuibexPorts(benchmark::State& state)
{
    simpc_world world;
    piped_child ports, discovery;
    // Both must be subscribed before the first plug, or a program could miss it and its time would
    // never be set.
    if (!world.start() || !ports.start({bin("quibex_ports")}, world.dir + "/ports-err.txt") ||
        !discovery.start({bin("quibex_discovery")}, world.dir + "/discovery-err.txt") ||
        !discovery.say("HELLO 1 \"bench\"\nSTART_SYNC\n") || !discovery.read_until("\"start_sync\"", 0) ||
        !world.ok({"wait", "subscribers", "2", "timeout=10000"})) {
        state.SkipWithError("no world or programs");
        return;
    }
    double ports_s = 0, discovery_s = 0;
    int socket = 0;
    for (auto _ : state) {
        // A fresh socket each round: no location waits out a grace in the way.
        std::string at = std::to_string(1 + socket % 6), address = "usb:0/140000/0/" + at + "\"";
        // The first round plugs socket 1 with com=11 and the sixth socket 6 with com=10; the
        // seventh returns to socket 1.
        ++socket;
        // Socket 1's address is already in the text by round seven, so the search must start after
        // what earlier rounds read.
        size_t ports_from = ports.text.size(), discovery_from = discovery.text.size();
        auto t0 = clock_type::now();
        world.ok({"plug", at, "pid=0x0483", "com=" + std::to_string(10 + socket % 6)});
        double times[2] = {-1, -1};
        while (times[0] < 0 || times[1] < 0) {
            pollfd fds[2] = {{ports.out, POLLIN, 0}, {discovery.out, POLLIN, 0}};
            if (poll(fds, 2, 10000) <= 0) break;
            // Taken once per wake-up and before the reads, so outputs that are ready together get
            // the same time.
            double now = std::chrono::duration<double>(clock_type::now() - t0).count();
            piped_child* both[2] = {&ports, &discovery};
            size_t from[2] = {ports_from, discovery_from};
            for (int k = 0; k < 2; ++k) {
                if (!fds[k].revents) continue;
                char buf[4096];
                ssize_t r = read(both[k]->out, buf, sizeof buf);
                if (r <= 0) continue;
                both[k]->text.append(buf, (size_t)r);
                if (times[k] < 0 && both[k]->text.find(address, from[k]) != std::string::npos) times[k] = now;
            }
        }
        if (times[0] < 0 || times[1] < 0) {
            state.SkipWithError("an add did not come");
            break;
        }
        state.SetIterationTime(times[1]);
        ports_s += times[0];
        discovery_s += times[1];
        // Outside the measured time. The next round uses another socket, so late output about this
        // one can't match its address.
        world.ok({"unplug", at});
    }
    double rounds = (double)state.iterations();
    state.counters["ports_add_ms"] = 1000 * ports_s / rounds;
    state.counters["discovery_add_ms"] = 1000 * discovery_s / rounds;
    // In seconds: with a quibex_ports mean of 10 ms the limit is 1.1 * 0.010 + 0.001, or 12 ms.
    state.counters["met_target"] = discovery_s / rounds <= 1.1 * ports_s / rounds + 0.001 ? 1 : 0;
}
BENCHMARK(BM_AddEventBesideQuibexPorts)->UseManualTime()->Iterations(12)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
