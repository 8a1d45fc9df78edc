// Clocks of the simulated PC: the host's real-time clock stands in for both Windows clocks.
#include "../clock.h"
#include "entry_points.h"

#include <sys/time.h>
#include <time.h>

int precise_clock_bind(void)
{
    return entry_point_hidden("precise_clock") ? 0 : 1;
}

unsigned long long precise_clock_read(void)
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // 100-ns ticks since 1601, as GetSystemTimePreciseAsFileTime gives them.
    return (unsigned long long)ts.tv_sec * 10000000ULL + (unsigned long long)ts.tv_nsec / 100ULL +
           116444736000000000ULL;
}

int timer_request_1ms(void)
{
    // The host's timers already resolve 1 ms; the request only exists to be hidden.
    if (entry_point_hidden("winmm") || entry_point_hidden("timer")) return 0;
    return 1;
}

void system_time_read(unsigned long long* sec, unsigned* usec)
{
    timeval tv;
    gettimeofday(&tv, nullptr);
    *sec = (unsigned long long)tv.tv_sec;
    *usec = (unsigned)tv.tv_usec;
}

long long perf_counter(void)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

long long perf_frequency(void)
{
    return 1000000000LL;
}

void platform_sleep_ms(int ms)
{
    if (ms <= 0) ms = 0;
    timespec ts{ms / 1000, (long)(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0) {
    }
}
