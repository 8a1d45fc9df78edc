// Tool start-up: clock choice, network layer, tool identity, first log line.
#include "tool.h"

#include "../platform/clock.h"
#include "../platform/net.h"
#include "loader_link.h"
#include "run_log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

int tool_id = 0;

// The id is the list position plus one: "upload" gives 3, and an unlisted name such as "discovery"
// gives 6.
int tool_id_for(const char* name)
{
    static const char* const names[] = {"post_compile", "reboot", "upload", "ports", "serialmon"};
    for (int i = 0; i < 5; ++i)
        if (std::strcmp(name, names[i]) == 0) return i + 1;
    return 6;
}

int tool_stdout_carries_data = 0;

std::FILE* tool_message_stream(void) { return tool_stdout_carries_data ? stderr : stdout; }

static int carries_data(const char* name)
{
    static const char* const data_programs[] = {"ports", "serialmon", "discovery", "monitor"};
    for (const char* p : data_programs)
        if (std::strcmp(name, p) == 0) return 1;
    return 0;
}

void tool_begin(const char* name)
{
    // Set first, because the network failure message below picks its stream by it.
    tool_stdout_carries_data = carries_data(name);
    const char* note = "";
    int precise = precise_clock_bind();
    if (precise) note = ", high-res time";
    // Chosen before the log_printf below, so that the first line is already stamped by the right
    // clock.
    log_use_precise_clock(precise);
    if (!precise) {
        note = ", low-res time";
        if (timer_request_1ms()) note = ", 1ms res time";
    }
    if (!net_startup()) {
        std::fprintf(tool_message_stream(), "Error initializing winsock\n");
        std::fflush(tool_message_stream());
        std::exit(1);
    }
    tool_id = tool_id_for(name);
    loader_sock = -1;
    log_printf("Begin, version=%s%s\n", QUIBEX_SUITE_VERSION, note);
}

void sleep_ms(int ms) { platform_sleep_ms(ms); }

long long monotonic_ms(void)
{
    static const long long frequency = perf_frequency();
    long long ticks = perf_counter();
    // Whole seconds and the remainder are converted separately, so that ticks * 1000 cannot
    // overflow: 25000000 ticks at 10000000 per second give 2000 + 500 = 2500 ms.
    return ticks / frequency * 1000 + ticks % frequency * 1000 / frequency;
}
