// pluggable/command_input.h - the command lines of the IDE's pluggable protocols, read from
// standard input by a thread of their own, so that the main loop can wait for a command and
// for devices at once. Whatever standard input holds, a line is bounded and the reader never
// spins: an over-long line or one holding a zero byte is dropped whole and reported as such.
#pragma once

#include "platform/event.h"

enum {
    COMMAND_LINE_MAX = 1024,       // longest command line kept, line end excluded
    COMMAND_INPUT_RING = 65536,    // bytes read ahead of the main loop
    COMMAND_READ_MAX = 4096,       // bytes of one read of standard input
};

// The results of command_input_next.
enum {
    COMMAND_NONE = 0,     // no complete line waits yet
    COMMAND_LINE = 1,     // a line, without its line end (LF or CR LF)
    COMMAND_BAD = 2,      // a line too long or holding a zero byte: dropped
    COMMAND_END = -1,     // standard input has ended and every line before its end is taken
};

// Starts the reader thread. 1 on success.
int command_input_start(void);
// Signalled whenever bytes or the end of standard input arrive (auto-reset).
platform_event* command_input_event(void);
// Takes the next line into line (COMMAND_LINE_MAX + 1 bytes). Main thread only.
int command_input_next(char* line);
