// runtime/tool.h - which program is running, and its start-up.
#pragma once

#include <cstdio>

// The version of the whole tool suite.
#define QUIBEX_SUITE_VERSION "1.49"

extern int tool_id;  // 1 post_compile, 2 reboot, 3 upload, 4 ports, 5 serialmon, 6 other

// First call of every main: clock choice, network start-up, tool_id, the first log line.
// Exits with status 1 when the network layer cannot start.
void tool_begin(const char* name);

// 1 in the programs whose standard output carries data (board bytes, JSON documents): ports,
// serialmon, discovery, monitor. Set by tool_begin.
extern int tool_stdout_carries_data;

// Where the runtime's own messages go: standard output, where the IDE shows an upload tool's
// messages, or standard error where standard output carries data, so that a message about the
// Loader link never lands inside a board's bytes or between JSON documents.
std::FILE* tool_message_stream(void);

// The tool_id of a program name (exact, case-sensitive).
int tool_id_for(const char* name);

// Pauses the calling thread.
void sleep_ms(int ms);

// Milliseconds on the performance counter, for deadlines (not a time of day).
long long monotonic_ms(void);
