// bench/scan_measure.h - what the registry scan benchmarks of both builds measure alike, on a
// machine of state.range(0) boards.
#pragma once

#include <benchmark/benchmark.h>

// The boards the registry announced (its usb_add hook, defined here) since the count was reset.
extern int scan_announced;

// The fitted growth and the cost per board of the iterations run; the run log is emptied.
void finish_scan(benchmark::State& state);

// Times the enumeration every scan starts with: the list of USB device interfaces and each
// member's detail, nothing else.
void measure_bare_enumeration(benchmark::State& state);

// Times the scan when nothing changed since the last one: no board may be announced.
void measure_nothing_new_scan(benchmark::State& state);
