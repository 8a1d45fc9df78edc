// post_compile/options.h - the command line of quibex_post_compile.
#pragma once

// The option values; each is null unless given.
struct post_compile_options {
    char* file;          // -file=  the compiled file's name without ".hex"
    char* path;          // -path=  the directory that holds it
    char* tools;         // -tools= the directory of the Loader and of quibex_reboot
    char* board;         // -board=, -port=, -portlabel=, -portprotocol=: passed on
    char* port;
    char* portlabel;
    char* portprotocol;
    int reboot;          // -reboot (any argument beginning with it)
};

extern post_compile_options pc_options;

// Reads every argument after the first into pc_options and log_verbose ("-v" whole).
void post_compile_read_args(int argc, char** argv);

// Refuses, before the Loader is asked anything, option values that would change what is sent:
// a line break in a value that goes onto the Loader link or the quibex_reboot command line
// (it would start another command there), a double quote in the tools directory (its quotes
// on the command line are not escaped), and a quibex_reboot command line that does not fit.
// Each refusal: a message on standard error and in the log, then log_fatal of "quit".
void post_compile_check_options(void);

// The usage text on standard output, then log_fatal of "quit".
[[noreturn]] void post_compile_usage(void);
