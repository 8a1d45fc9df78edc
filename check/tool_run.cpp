/*
 * Runs one program at a time per tool_run, with its output going to files that can be read while
 * it runs and after it was stopped. Polling records the exit status, and stopping gives up the
 * process handle and the input pipe but keeps the file paths.
 */
#include "check.h"

#include "platform/process.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

std::string read_all(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

bool tool_start(tool_run& run, const check_setup& setup, const std::string& exe, const std::string& args,
                bool with_input)
{
    // Numbers the runs so that two of the same program keep separate files, such as
    // quibex_ports-1.out and quibex_ports-2.out.
    static int count = 0;
    const std::string base = (std::filesystem::path(setup.work) /
                              (std::filesystem::path(exe).stem().string() + "-" + std::to_string(++count)))
                                 .string();
    run = tool_run();
    run.out_path = base + ".out";
    run.err_path = base + ".err";
    std::string line = "\"" + (std::filesystem::path(setup.tools) / exe).string() + "\"";
    if (!args.empty()) line += " " + args;
    pipe_end* input_read = nullptr;
    if (with_input) {
        if (!pipe_create_inheritable(&input_read, &run.input)) return false;
        // A child that inherited the write end of its own input would never see that input end.
        pipe_end_make_private(run.input);
    }
    run.child = process_start_to_files(&line[0], input_read, run.out_path.c_str(), run.err_path.c_str());
    if (input_read) pipe_end_close(input_read);
    if (!run.child && run.input) {
        pipe_end_close(run.input);
        run.input = nullptr;
    }
    return run.child != nullptr;
}

std::string tool_out(const tool_run& run) { return read_all(run.out_path); }
std::string tool_err(const tool_run& run) { return read_all(run.err_path); }

bool tool_poll_end(tool_run& run)
{
    if (!run.child) return true;
    if (!run.ended && process_exit_status(run.child, &run.exit_status)) run.ended = true;
    return run.ended;
}

void tool_stop(tool_run& run)
{
    if (!run.child) return;
    // Polling first records an exit that has already happened, so only a program still running is
    // terminated and left with ended false.
    if (!tool_poll_end(run)) {
        process_terminate(run.child);
        process_wait_end(run.child, 10000);
    }
    process_close(run.child);
    run.child = nullptr;
    if (run.input) pipe_end_close(run.input);
    run.input = nullptr;
}
