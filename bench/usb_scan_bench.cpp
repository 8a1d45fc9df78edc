// One registry scan of worlds with 1, 50 and 500 boards, full (every board new) and
// nothing-new, beside the bare enumeration of the same USB device interfaces in the same run.
// The cost per board (and the fitted growth) shows what the scan adds to the calls it makes.
#include "bench/scan_measure.h"
#include "platform/device_lists.h"
#include "platform/devtree.h"
#include "platform/sim/simpc_host.h"
#include "runtime/run_log.h"
#include "tests/support/child_process.h"
#include "usb/usb_registry.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

background_child host;
std::string host_socket;
int world_boards = -1;

bool request(const std::vector<std::string>& words)
{
    simpc_reply r;
    return simpc_request(words, r) && r.ok;
}

bool start_host()
{
    if (!host_socket.empty()) return true;
    std::string dir = make_temp_dir("usb-bench");
    host_socket = dir + "/simpc.sock";
    if (!host.start({std::string(QUIBEX_BIN_DIR) + "/simpc", "--socket", host_socket, "serve"})) return false;
    setenv("QUIBEX_SIM", host_socket.c_str(), 1);
    if (!wait_until([] { return request({"tree"}); }, 5000)) return false;
    usb_registry_init(0);
    return true;
}

// Every board sits at the same depth, two hubs down ("a.b.c"), whatever the world's size,
// so that only the number of boards changes between worlds.
bool build_world(int boards)
{
    if (world_boards == boards) return true;
    for (int a = 1; a <= 15; ++a) request({"unplug", std::to_string(a)});
    std::vector<std::string> hubs;
    for (int i = 0; i < boards; ++i) {
        int a = i / 225 + 1, b = i / 15 % 15 + 1, c = i % 15 + 1;
        std::string up = std::to_string(a), mid = up + "." + std::to_string(b);
        if (i % 225 == 0 && !request({"plug", up, "hub", "ports=15"})) return false;
        if (i % 15 == 0 && !request({"plug", mid, "hub", "ports=15"})) return false;
        char serial[16];
        std::snprintf(serial, sizeof serial, "%d", 1000000 + i * 10);
        std::string socket = mid + "." + std::to_string(c);
        if (!request({"plug", socket, "pid=0x0483", "serial=" + std::string(serial), "com=" + std::to_string(3 + i)}))
            return false;
    }
    world_boards = boards;
    // Forget the records of the previous world.
    update_usb_device(0);
    return true;
}

bool prepare(benchmark::State& state)
{
    if (!start_host() || !build_world((int)state.range(0))) {
        state.SkipWithError("simulated PC not available");
        return false;
    }
    return true;
}

void BM_ScanFull(benchmark::State& state)
{
    if (!prepare(state)) return;
    for (auto _ : state) {
        state.PauseTiming();
        // A scan whose enumeration fails drops every record, so the next one finds all anew.
        request({"fault", "enum", "usb"});
        update_usb_device(0);
        request({"fault", "clear"});
        log_clear_locked();
        scan_announced = 0;
        state.ResumeTiming();
        update_usb_device(0);
    }
    if (scan_announced != state.range(0)) state.SkipWithError("not every board was announced");
    finish_scan(state);
}
// A full scan of 500 boards takes a good part of a second: two seconds of them give a cost per
// board that one unlucky iteration on a busy machine does not decide.
BENCHMARK(BM_ScanFull)->Arg(1)->Arg(50)->Arg(500)->MinTime(2)->Unit(benchmark::kMillisecond)->Complexity()->UseRealTime();

void BM_ScanNothingNew(benchmark::State& state)
{
    if (!prepare(state)) return;
    measure_nothing_new_scan(state);
}
BENCHMARK(BM_ScanNothingNew)->Arg(1)->Arg(50)->Arg(500)->Unit(benchmark::kMillisecond)->Complexity()->UseRealTime();

// The platform calls of a nothing-new scan, made directly: each member's detail and location
// information, the walk up to the anchor for its location, and the walk of its subtree.
void walk_up(devnode node)
{
    for (;;) {
        unsigned short text[65] = {};
        unsigned len = 128, address = 0, alen = 4;
        if (devtree_get_property(node, DEVTREE_PROP_CLASSGUID, text, &len) != 0) return;
        if (devtree_get_property(node, DEVTREE_PROP_ADDRESS, &address, &alen) != 0) return;
        if (text[1] == '4' && text[7] == '7' && text[8] == 'D') return;  // the System class
        if (!devtree_parent(node, &node)) return;
    }
}

void walk_down(devnode node)
{
    unsigned short text[513] = {};
    unsigned len = 1024;
    devtree_get_property(node, DEVTREE_PROP_CLASSGUID, text, &len);
    devnode child, sibling;
    if (!devtree_child(node, &child)) return;
    walk_down(child);
    while (devtree_sibling(child, &sibling)) {
        walk_down(sibling);
        child = sibling;
    }
}

void BM_CallsOfANothingNewScan(benchmark::State& state)
{
    if (!prepare(state)) return;
    static char detail[4096];
    for (auto _ : state) {
        device_list* list = device_interfaces_present(DEVICE_IFACE_USB_DEVICE);
        if (!list) {
            state.SkipWithError("enumeration failed");
            break;
        }
        for (int i = 0; device_list_interface(list, i); ++i) {
            unsigned size = 0;
            const char* path = nullptr;
            devnode node = 0;
            if (!device_interface_detail_size(list, i, &size) || size > sizeof detail ||
                !device_interface_detail(list, i, detail, size, &path, &node, nullptr))
                continue;
            char info[200];
            device_property(list, DEVICE_PROP_LOCATION_INFORMATION, info, sizeof info);
            if (path[12] != '1' || path[13] != '6') continue;  // vid_16c0 only; hubs are skipped
            walk_up(node);
            walk_down(node);
        }
        device_list_close(list);
    }
    finish_scan(state);
}
BENCHMARK(BM_CallsOfANothingNewScan)->Arg(1)->Arg(50)->Arg(500)->Unit(benchmark::kMillisecond)->Complexity()->UseRealTime();

// The enumeration calls every scan starts with.
void BM_BareEnumeration(benchmark::State& state)
{
    if (!prepare(state)) return;
    measure_bare_enumeration(state);
}
BENCHMARK(BM_BareEnumeration)->Arg(1)->Arg(50)->Arg(500)->Unit(benchmark::kMillisecond)->Complexity()->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    request({"shutdown"});
    host.stop();
    return 0;
}
