// serialmon/serialmon.h - quibex_serialmon: the board at one USB location, its port opened
// whenever it is present, relayed to and from standard input and output.
#pragma once

#include "serialcore/serial_port.h"

enum {
    CMDLINE_SIZE = 1024,
    CMDLINE_WORDS = 100,
};

// Splits text in place into at most capacity words; the number of words stored.
int split_command_line(char* text, char** words, int capacity);
// The usage line on stderr, then exit status 1.
[[noreturn]] void serialmon_usage(void);

[[noreturn]] void serialmon_main(platform_module* instance);
