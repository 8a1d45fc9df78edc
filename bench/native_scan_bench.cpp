// The native build's registry scan (update_usb_device) on faked machines of 1, 10 and 50 COM
// boards when nothing is new, beside the bare enumeration of the same USB device interfaces in
// the same run. The cost per board should stay flat as the machine grows.
#include "bench/scan_measure.h"
#include "runtime/run_log.h"
#include "tests/linux/support/testbed.h"
#include "tests/linux/support/umockdev_preload.h"
#include "usb/usb_registry.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

namespace {

std::unique_ptr<testbed::Machine> machine;
int machine_boards = -1;

// Every board sits two hubs down ("1.b.c"), whatever the machine's size, so that only the
// number of boards changes between machines.
bool build_machine(int boards)
{
    if (machine_boards == boards) return true;
    machine.reset();  // one testbed per process at a time
    machine.reset(new testbed::Machine);
    // The records of the previous machine go before this one's boards come.
    update_usb_device(0);
    machine->plug_hub("1", 15);
    for (int i = 0; i < boards; ++i) {
        std::string mid = "1." + std::to_string(i / 15 + 1);
        if (i % 15 == 0) machine->plug_hub(mid, 15);
        const testbed::Plugged& p =
            machine->plug(mid + "." + std::to_string(i % 15 + 1), testbed::Board{testbed::PID_COM, 0x0280,
                                                                               std::to_string(1000000 + i * 10)});
        if (p.tty.empty()) return false;
    }
    machine_boards = boards;
    scan_announced = 0;
    update_usb_device(0);
    if (scan_announced != boards) return false;
    log_clear_locked();
    return true;
}

bool prepare(benchmark::State& state)
{
    if (!build_machine((int)state.range(0))) {
        state.SkipWithError("the faked machine's boards were not all found");
        return false;
    }
    return true;
}

void BM_NativeScanNothingNew(benchmark::State& state)
{
    if (!prepare(state)) return;
    measure_nothing_new_scan(state);
}
BENCHMARK(BM_NativeScanNothingNew)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond)->Complexity()->UseRealTime();

// The enumeration every scan starts with.
void BM_NativeBareEnumeration(benchmark::State& state)
{
    if (!prepare(state)) return;
    measure_bare_enumeration(state);
}
BENCHMARK(BM_NativeBareEnumeration)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond)->Complexity()->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    run_under_umockdev_preload(argv);
    enter_private_network_for_events();
    benchmark::Initialize(&argc, argv);
    usb_registry_init(0);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    machine.reset();
    return 0;
}
