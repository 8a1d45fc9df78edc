// sim/loader/options.h - the stand-in Loader's options, from its command line or, mid-run,
// from its control channel (the same words without the leading dashes).
#pragma once

#include <cstdio>
#include <string>

// What only the command line can choose: where and when to listen, where to write.
struct loader_startup {
    int port = 3149;
    int any_interface = 0;
    long listen_after_ms = 0;
    std::string transcript;
    int control_port = 0;  // 0: no control channel
    int watch_boards = 0;  // scan the USB bus for boards in their bootloader
    int help = 0;
};

// 1 when the option exists and takes a value, 0 when it takes none, -1 when unknown.
int loader_option_arity(const std::string& name);

// Applies one option (name without dashes). startup is null on the control channel, where
// the listener's options are refused and the control-only ones are allowed. Returns "" when
// applied, else what is wrong.
std::string loader_option(const std::string& name, const std::string& value, loader_startup* startup);

// Reads the whole command line into startup and the Loader's state. "" or what is wrong.
std::string loader_parse_command_line(int argc, char** argv, loader_startup* startup);

void loader_print_help(FILE* out);
