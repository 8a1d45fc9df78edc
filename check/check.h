// quibex_check: a few minutes' check of the tools on a machine with one board plugged in.
// It runs the programs as the IDE does (list mode, discovery across an unplug and replug, the
// serial monitor, a reboot through the Loader), says for each step what it expects and what
// it saw, and keeps everything it printed in a report file.
#pragma once

#include "platform/clock.h"

#include <string>
#include <vector>

struct child_process;
struct pipe_end;

// --- the report: every line goes to standard output and to the report file ---
bool report_open(const std::string& path);
void say(const std::string& text);
void step(const std::string& name, const std::string& expect);
// "saw (what):" and the text's non-empty lines indented, or "saw (what): nothing".
void saw(const std::string& what, const std::string& text);
void verdict(const std::string& name, const char* outcome, const std::string& why = "");
// The summary of the verdicts; true when none is FAIL.
bool report_summary();

// --- one program of the tools folder, output to files in the work folder ---
struct tool_run {
    std::string out_path, err_path;
    child_process* child = nullptr;
    pipe_end* input = nullptr;  // the write end of its standard input, when it was given one
    bool ended = false;         // it ended by itself
    int exit_status = -1;
};

struct check_setup {
    std::string tools;  // the programs' folder
    std::string work;   // the folder of the report and of the programs' output
};

// Starts exe (a file name in the tools folder) with args; with_input gives it a pipe as
// standard input, held open until tool_stop (else it has none). false when it did not start.
bool tool_start(tool_run& run, const check_setup& setup, const std::string& exe, const std::string& args,
                bool with_input = false);
std::string tool_out(const tool_run& run);
std::string tool_err(const tool_run& run);
// Waits until done() holds, the program ends or timeout_ms passes; returns done().
template <class Done> bool tool_wait_for(tool_run& run, Done done, int timeout_ms);
bool tool_poll_end(tool_run& run);  // true once it has ended (and records its status)
void tool_stop(tool_run& run);      // ends it if it still runs, by its own handle

// --- what the programs print ---
struct port_event {
    bool add = false;  // else remove
    std::string address, label, product_id;
};
// The complete event documents ("-J2") in text, in order; a document still being written is
// left out.
std::vector<port_event> port_events(const std::string& text);
// The text's lines without their line ends, empty lines left out.
std::vector<std::string> text_lines(const std::string& text);
struct list_line {
    std::string location, label, port;  // port: the label's first word (COM3, a HID path's start)
};
// A list-mode line "<location> <port> (<board>) <type>".
bool parse_list_line(const std::string& line, list_line* out);

// --- the steps; each reports its verdict ---
// List mode; the board's line when it passed.
bool check_list_mode(const check_setup& setup, list_line* board);
// Discovery with an unplug and replug; the board's USB location when discovery showed one
// (port: the listed board's port, or empty).
std::string check_discovery(const check_setup& setup, const std::string& port);
void check_serial_monitor(const check_setup& setup, const std::string& location);
void check_reboot(const check_setup& setup, const std::string& location);

template <class Done> bool tool_wait_for(tool_run& run, Done done, int timeout_ms)
{
    for (int waited = 0; waited < timeout_ms; waited += 100) {
        if (done()) return true;
        if (tool_poll_end(run)) return done();
        platform_sleep_ms(100);
    }
    return done();
}
