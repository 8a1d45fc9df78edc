// ports/ports.h - quibex_ports: one entry per USB location where a board has been seen, and
// the documents that tell the IDE about them.
#pragma once

#include "portlist/port_list.h"

extern int json_dialect;       // 0 list mode, 1 flat form, 2 event form

// The options, found anywhere in the command-line text (null: none). Sets log_verbose and
// prints the "-v" banner, sets json_dialect. Returns 1 for list mode.
int ports_read_options(const char* command_line);

// List mode: "loc label" of every entry.
void ports_print_list(void);

// The tool: options, then list mode or start-up and the endless main loop.
struct platform_module;
int ports_main(platform_module* instance);

// After each wait of the loop (result and raw as wait_any_or_message gives them): the purge
// while one is pending, the drain of a waiting message or the log line of a failed wait, and
// the log uploads. Returns the pause before the next pass, in ms (0: none).
struct platform_window;
int ports_after_wait(platform_window* window, int result, int raw);
