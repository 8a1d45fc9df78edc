// quibex_ports -J2 of the native build on the faked machine: from a COM board's plug to its add
// document on standard output, beside the plug's own uevents reaching a udev monitor of this
// process in the same rounds. Times are medians over the rounds, from the plug's start (its
// first uevent) and from its end (its last uevent: the board's devices all announced).
#include "bench/child_pipes.h"
#include "tests/linux/support/testbed.h"
#include "tests/linux/support/umockdev_preload.h"

#include <benchmark/benchmark.h>
#include <libudev.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <poll.h>
#include <string>
#include <fcntl.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

const char* const SOCKET = "1";
const char* const ADDRESS = "\"address\": \"usb:0/140000/0/1\"";

std::string bin(const char* name) { return std::string(QUIBEX_BIN_DIR) + "/" + name; }

double ms_since(clock_type::time_point t0, clock_type::time_point t)
{
    return std::chrono::duration<double, std::milli>(t - t0).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

// The event sockets umockdev made for the udev monitors under this machine.
int monitors_listening(const std::string& root)
{
    int n = 0;
    if (DIR* d = opendir(root.c_str())) {
        while (dirent* e = readdir(d)) n += std::strncmp(e->d_name, "event", 5) == 0;
        closedir(d);
    }
    return n;
}

// A udev monitor of this process on the subsystems the program watches, read on a thread of
// its own so that each event's arrival is timed as it comes.
class listener {
public:
    listener()
    {
        m_ = udev_monitor_new_from_netlink(u_, "kernel");
        for (const char* s : {"usb", "tty"}) udev_monitor_filter_add_match_subsystem_devtype(m_, s, nullptr);
        udev_monitor_enable_receiving(m_);
        thread_ = std::thread([this] { run(); });
    }
    ~listener()
    {
        stop_ = true;
        thread_.join();
        udev_monitor_unref(m_);
        udev_unref(u_);
    }
    // The arrival times of the events received since the last take.
    std::vector<clock_type::time_point> take()
    {
        std::lock_guard<std::mutex> hold(lock_);
        std::vector<clock_type::time_point> out;
        out.swap(arrived_);
        return out;
    }

private:
    void run()
    {
        while (!stop_) {
            pollfd p{udev_monitor_get_fd(m_), POLLIN, 0};
            if (poll(&p, 1, 50) != 1) continue;
            auto now = clock_type::now();
            if (udev_device* d = udev_monitor_receive_device(m_)) {
                udev_device_unref(d);
                std::lock_guard<std::mutex> hold(lock_);
                arrived_.push_back(now);
            }
        }
    }
    udev* u_ = udev_new();
    udev_monitor* m_ = nullptr;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::vector<clock_type::time_point> arrived_;
    std::thread thread_;
};

struct round_times {
    double first_event = -1, last_event = -1, document = -1, plug_returned = -1;
    double board_in_sysfs = -1, tty_in_sysfs = -1;
};

// Watches (spinning, at most 2 s) for the board's device and its tty to appear in the faked
// sysfs: the harness sends each one's uevent right after it made it. The ms from t0 to each.
std::thread watch_sysfs(const std::string& root, const std::string& board_syspath, clock_type::time_point t0,
                        round_times* t)
{
    std::string board = root + board_syspath, tty = board + "/1-1:1.0/tty/ttyACM0";
    // The system call itself: umockdev's wrappers of the path calls take its lock, which the
    // harness holds while it adds a device.
    auto there = [](const std::string& path) { return syscall(SYS_faccessat, AT_FDCWD, path.c_str(), F_OK, 0) == 0; };
    return std::thread([=] {
        while (ms_since(t0, clock_type::now()) < 2000 && (t->board_in_sysfs < 0 || t->tty_in_sysfs < 0)) {
            if (t->board_in_sysfs < 0 && there(board)) t->board_in_sysfs = ms_since(t0, clock_type::now());
            if (t->tty_in_sysfs < 0 && there(tty)) t->tty_in_sysfs = ms_since(t0, clock_type::now());
        }
    });
}

// Plugs the board (or unplugs it) on a thread and reads the program's output until the
// document naming the board with marker came; then the listener's times of the events the
// harness sent. False after 5 s without output.
bool time_round(testbed::Machine& m, piped_child& ports, listener& l, bool plugging, const char* marker,
                round_times* t)
{
    size_t from = ports.text.size();
    std::atomic<int> expected{-1};
    std::atomic<double> returned{-1};
    l.take();
    auto t0 = clock_type::now();
    std::thread watcher;
    if (plugging) watcher = watch_sysfs(m.root(), m.syspath(SOCKET), t0, t);
    std::thread act([&] {
        if (plugging) expected = (int)m.plug(SOCKET, testbed::Board{}).devices.size();
        else m.unplug(SOCKET);
        returned = ms_since(t0, clock_type::now());
    });
    bool ok = true;
    while (t->document < 0) {
        pollfd p{ports.out, POLLIN, 0};
        char buf[4096];
        ssize_t got = poll(&p, 1, 5000) == 1 ? read(ports.out, buf, sizeof buf) : -1;
        if (got <= 0) {
            ok = false;
            break;
        }
        auto now = clock_type::now();
        ports.text.append(buf, (size_t)got);
        size_t at = ports.text.find(ADDRESS, from);
        if (at != std::string::npos && ports.text.find(marker, at) != std::string::npos) t->document = ms_since(t0, now);
    }
    act.join();
    if (watcher.joinable()) watcher.join();
    t->plug_returned = returned;
    std::vector<clock_type::time_point> events;
    for (int waited = 0; waited < 5000; waited += 5) {
        std::vector<clock_type::time_point> more = l.take();
        events.insert(events.end(), more.begin(), more.end());
        if (!plugging || (int)events.size() >= expected) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (plugging && (int)events.size() < expected) return false;
    if (!events.empty()) {
        t->first_event = ms_since(t0, events.front());
        t->last_event = ms_since(t0, events.back());
    }
    return ok;
}

void BM_AddDocumentAfterPlug(benchmark::State& state)
{
    std::signal(SIGPIPE, SIG_IGN);
    testbed::Machine m;
    int before = monitors_listening(m.root());
    listener l;
    ++before;
    for (int waited = 0; monitors_listening(m.root()) < before && waited < 10000; waited += 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    piped_child ports;
    if (!ports.start({bin("quibex_ports"), "-J2"}, "/tmp/quibex-native-bench-ports.txt"))
        return state.SkipWithError("quibex_ports did not start");
    for (int waited = 0; monitors_listening(m.root()) <= before && waited < 10000; waited += 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (monitors_listening(m.root()) <= before) return state.SkipWithError("quibex_ports does not listen");
    std::vector<double> from_first, from_last, notify_first, notify_last, harness, from_board, from_tty;
    for (auto _ : state) {
        round_times add, gone;
        if (!time_round(m, ports, l, true, "\"online\": \"true\"", &add))
            return state.SkipWithError("no add document");
        // The gone document follows the grace; the next round starts from an empty machine.
        if (!time_round(m, ports, l, false, "\"online\": \"false\"", &gone))
            return state.SkipWithError("no remove document");
        state.SetIterationTime(add.document / 1000);
        from_first.push_back(add.document - add.first_event);
        from_last.push_back(add.document - add.last_event);
        notify_first.push_back(add.first_event);
        notify_last.push_back(add.last_event);
        harness.push_back(add.plug_returned);
        from_board.push_back(add.document - add.board_in_sysfs);
        from_tty.push_back(add.document - add.tty_in_sysfs);
    }
    // What the program printed, for a look at the documents.
    std::ofstream("/tmp/quibex-native-bench-ports-out.txt") << ports.text;
    state.counters["doc_after_board_add_ms"] = median(from_board);
    state.counters["doc_after_tty_add_ms"] = median(from_tty);
    state.counters["doc_after_first_uevent_ms"] = median(from_first);
    state.counters["doc_after_last_uevent_ms"] = median(from_last);
    state.counters["first_uevent_ms"] = median(notify_first);
    state.counters["last_uevent_ms"] = median(notify_last);
    state.counters["plug_call_ms"] = median(harness);
    state.counters["met_target"] = median(from_board) >= 0 && median(from_board) <= 5 ? 1 : 0;
}
// Each round waits out the 1.6 s grace of the unplug.
BENCHMARK(BM_AddDocumentAfterPlug)->UseManualTime()->Iterations(9)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    run_under_umockdev_preload(argv);
    enter_private_network_for_events();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
