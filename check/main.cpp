// quibex_check [-tools=<folder>]: the check of the tools beside it (or in folder), for a person
// with one board; windows-check.cmd starts it. Exit status 0 when no step failed.
#include "check.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <system_error>

namespace {

std::string temp_folder()
{
    // The first variable that is set and not empty wins; without one the current folder is used.
    for (const char* name : {"TEMP", "TMP", "TMPDIR"}) {
        const char* v = std::getenv(name);
        if (v && *v) return v;
    }
    return ".";
}

bool has_program(const std::string& tools, const std::string& exe)
{
    std::error_code ignored;
    std::filesystem::path p = std::filesystem::path(tools) / exe;
    // The second look drops the extension, so quibex_ports.exe is also found as quibex_ports. The
    // error_code overload turns a failed lookup into false instead of an exception.
    return std::filesystem::exists(p, ignored) || std::filesystem::exists(p.replace_extension(), ignored);
}

}  // namespace

int main(int argc, char** argv)
{
    check_setup setup;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.compare(0, 7, "-tools=") == 0) {
            setup.tools = a.substr(7);
        } else {
            std::fprintf(stderr, "usage: quibex_check [-tools=<folder of the programs>]\n");
            return 1;
        }
    }
    if (setup.tools.empty()) {
        // Started by its bare name, the program has no folder part in argv[0], and the current
        // folder stands in.
        setup.tools = std::filesystem::path(argc > 0 ? argv[0] : "").parent_path().string();
        if (setup.tools.empty()) setup.tools = ".";
    }

    // A fresh folder for the report and the programs' output.
    std::error_code error;
    // create_directory returns false for a folder that already exists, so an earlier run's report
    // is not overwritten; the next name is then tried, up to 100 times. If none can be made,
    // setup.work stays empty.
    for (unsigned n = (unsigned)perf_counter(), tries = 0; tries < 100; ++tries, n = n * 2654435761u + 1) {
        char name[32];
        std::snprintf(name, sizeof name, "quibex-check-%08x", n);
        std::filesystem::path p = std::filesystem::path(temp_folder()) / name;
        if (std::filesystem::create_directory(p, error)) {
            setup.work = p.string();
            break;
        }
    }
    const std::string report = (std::filesystem::path(setup.work) / "report.txt").string();
    // The empty folder is tested first, since report would then be a plain "report.txt" in the
    // current folder and could be opened there.
    if (setup.work.empty() || !report_open(report)) {
        std::fprintf(stderr, "quibex_check: no folder for the report in %s\n", temp_folder().c_str());
        return 1;
    }

    std::time_t now = std::time(nullptr);
    char when[32] = "";
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", std::localtime(&now));
    say(std::string("Quibex board tools check, ") + when + ", tools folder " + setup.tools);
    for (const char* exe : {"quibex_ports.exe", "quibex_serialmon.exe", "quibex_reboot.exe"}) {
        if (!has_program(setup.tools, exe)) {
            say(std::string("missing: ") + exe + " in " + setup.tools);
            say("report: " + report);
            return 1;
        }
    }
    say("");
    say(">>> Close the IDE, plug in exactly one Quibex board running a sketch and, for the reboot step,");
    say(">>> start the Quibex Loader (quibex.exe). Then press Enter.");
    char answer[256];
    // End of input does not stop the check, so it can also run without a person at the keyboard.
    if (!std::fgets(answer, sizeof answer, stdin)) say("(no answer on standard input: going on)");

    list_line board;
    bool listed = check_list_mode(setup, &board);
    // board may have been filled in although list mode failed, so its port counts only when listed
    // is true. An empty port lets discovery take whichever board it sees; an empty location makes
    // the two later steps report SKIP.
    const std::string location = check_discovery(setup, listed ? board.port : "");
    check_serial_monitor(setup, location);
    check_reboot(setup, location);

    bool passed = report_summary();
    say("report: " + report + " (send it along with any question)");
    return passed ? 0 : 1;
}
