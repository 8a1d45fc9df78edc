// platform/clock.h - the clocks, the timer period and the sleep of the run log and the waits.
#pragma once

// LoadLibraryA("kernel32") + GetProcAddress("GetSystemTimePreciseAsFileTime").
// 1 when the precise clock was found; the library stays loaded.
int precise_clock_bind(void);

// The bound GetSystemTimePreciseAsFileTime: 100-nanosecond ticks since 1601-01-01 UTC.
// Only called after precise_clock_bind returned 1.
unsigned long long precise_clock_read(void);

// LoadLibraryA("winmm"), GetProcAddress("timeBeginPeriod"), timeBeginPeriod(1), FreeLibrary.
// Returns 1 when the 1 ms period was requested, 0 when the library or the function is missing.
int timer_request_1ms(void);

// The ordinary clock: GetSystemTimeAsFileTime, as seconds and microseconds since 1970-01-01 UTC.
void system_time_read(unsigned long long* sec, unsigned* usec);

// QueryPerformanceCounter / QueryPerformanceFrequency.
long long perf_counter(void);
long long perf_frequency(void);

// Sleep.
void platform_sleep_ms(int ms);
