// bench/scan_measure.cpp - the measurements the registry scan benchmarks share.
#include "scan_measure.h"

#include "platform/device_lists.h"
#include "runtime/run_log.h"
#include "usb/usb_registry.h"

int scan_announced = 0;
void usb_add(usb_device*) { ++scan_announced; }
// Removals are not counted, as the measurements here check only announcements.
void usb_remove(usb_device*) {}

void finish_scan(benchmark::State& state)
{
    state.SetComplexityN(state.range(0));
    state.counters["boards"] = (double)state.range(0);
    // Iterations times boards, divided by the elapsed time and then inverted, gives seconds per
    // board: 10 scans of 50 boards in 2 s make 250 boards a second, shown as 0.004 s.
    state.counters["per_board"] = benchmark::Counter((double)state.iterations() * (double)state.range(0),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    log_clear_locked();
}

void measure_bare_enumeration(benchmark::State& state)
{
    static char detail[4096];
    for (auto _ : state) {
        device_list* list = device_interfaces_present(DEVICE_IFACE_USB_DEVICE);
        if (!list) {
            state.SkipWithError("enumeration failed");
            // Leaves the loop rather than the function, so finish_scan still runs.
            break;
        }
        for (int i = 0; device_list_interface(list, i); ++i) {
            unsigned size = 0;
            const char* path = nullptr;
            devnode node = 0;
            // The size is asked for first; a detail larger than the buffer is passed over and the
            // loop goes on to the next interface.
            if (device_interface_detail_size(list, i, &size) && size <= sizeof detail)
                device_interface_detail(list, i, detail, size, &path, &node, nullptr);
            benchmark::DoNotOptimize(path);
        }
        device_list_close(list);
    }
    finish_scan(state);
}

void measure_nothing_new_scan(benchmark::State& state)
{
    // This untimed scan takes in whatever changed earlier, so the timed ones should find nothing
    // to announce.
    update_usb_device(0);
    for (auto _ : state) {
        scan_announced = 0;
        update_usb_device(0);
        if (scan_announced != 0) {
            state.SkipWithError("a nothing-new scan announced a board");
            break;
        }
        // Entries logged by the scans pile up over the iterations; they are dropped off the clock,
        // well before the log is full.
        if (log_count > LOG_MAX_ENTRIES / 2) {
            state.PauseTiming();
            log_clear_locked();
            state.ResumeTiming();
        }
    }
    finish_scan(state);
}
