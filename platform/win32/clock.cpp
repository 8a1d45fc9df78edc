/*
 * Reads the system clocks and the performance counter, and controls sleeping and timer resolution.
 * precise_clock_bind must have returned 1 before precise_clock_read is called, because the read
 * goes through the stored pointer without testing it.
 */
#include "../clock.h"

#include <windows.h>

typedef VOID(WINAPI* precise_time_fn)(LPFILETIME);
typedef UINT(WINAPI* time_begin_period_fn)(UINT);

static precise_time_fn precise_time;

int precise_clock_bind(void)
{
    HMODULE k32 = LoadLibraryA("kernel32");  // stays loaded for the run
    if (!k32) return 0;
    precise_time = (precise_time_fn)(void*)GetProcAddress(k32, "GetSystemTimePreciseAsFileTime");
    return precise_time != nullptr;
}

unsigned long long precise_clock_read(void)
{
    FILETIME ft;
    precise_time(&ft);
    return ((unsigned long long)ft.dwHighDateTime << 32) | ft.dwLowDateTime;
}

int timer_request_1ms(void)
{
    HMODULE winmm = LoadLibraryA("winmm");
    if (!winmm) return 0;
    time_begin_period_fn begin = (time_begin_period_fn)(void*)GetProcAddress(winmm, "timeBeginPeriod");
    if (begin) begin(1);
    FreeLibrary(winmm);
    return begin != nullptr;
}

void system_time_read(unsigned long long* sec, unsigned* usec)
{
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    // FILETIME counts 100 ns units from 1601, so the division gives microseconds and the
    // subtraction moves the start to 1970. A difference of 1500000 becomes sec 1 and usec 500000.
    unsigned long long us = (((unsigned long long)ft.dwHighDateTime << 32) | ft.dwLowDateTime) / 10ULL -
                            11644473600000000ULL;
    *sec = us / 1000000ULL;
    *usec = (unsigned)(us % 1000000ULL);
}

long long perf_counter(void)
{
    LARGE_INTEGER v;
    QueryPerformanceCounter(&v);
    return v.QuadPart;
}

long long perf_frequency(void)
{
    LARGE_INTEGER v;
    QueryPerformanceFrequency(&v);
    return v.QuadPart;
}

void platform_sleep_ms(int ms)
{
    // Unclamped, -1 would convert to INFINITE and never wake.
    Sleep(ms < 0 ? 0 : (DWORD)ms);
}
