// post_compile/post_compile.h - handing a freshly compiled file to the Quibex Loader.
#pragma once

#include <cstddef>

enum { LAUNCH_BUFFER_SIZE = 8192, RELAY_BUFFER_SIZE = 4096 };

// The Loader executable's path, later the quibex_reboot command line.
extern char launch_buffer[LAUNCH_BUFFER_SIZE];

// The whole run: 0 when the hand-over completed (also after running quibex_reboot, whatever
// its result); every failure ends the process with status 1.
int post_compile_main(int argc, char** argv);

// 1 when a and b name the same directory: one trailing "\" or "/" ignored on each, both
// non-empty, equal byte for byte.
int same_directory(const char* a, const char* b);

// Opens the tools directory's Loader through the shell and waits for it on the link. Returns
// with the link open; every failure ends the process.
void post_compile_start_loader(void);

// Builds the quibex_reboot command line from the options into launch_buffer. 0 when it does
// not fit: the text there is cut and must not be run.
int reboot_command_line_build(void);

// Runs quibex_reboot with the options and relays its standard error. Returns when the child
// (or its output) has ended; failures to start it end the process.
void post_compile_run_reboot(void);

// Appends name and value to the zero-terminated buf (size bytes in all) as one argument in
// double quotes, the value escaped by the Windows command-line rules so that the child
// receives exactly name and value (name holds neither quotes nor backslashes). Cut at the
// space left; 0 when it was cut.
int append_quoted_option(char* buf, size_t size, const char* name, const char* value);
