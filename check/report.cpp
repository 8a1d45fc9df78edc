/*
 * Sends output lines to the screen and the report file, and gathers the verdicts for a closing
 * summary. The open file and the list of results are shared by these functions, so report_open has
 * to succeed before lines reach the file.
 */
#include "check.h"

#include <cstdio>

namespace {

std::FILE* report_file = nullptr;
std::vector<std::string> results;

}  // namespace

bool report_open(const std::string& path)
{
    report_file = std::fopen(path.c_str(), "w");
    return report_file != nullptr;
}

void say(const std::string& text)
{
    std::printf("%s\n", text.c_str());
    // Flushed at once so that a prompt is visible before the check starts waiting for the person.
    std::fflush(stdout);
    if (report_file) {
        std::fprintf(report_file, "%s\n", text.c_str());
        std::fflush(report_file);
    }
}

void step(const std::string& name, const std::string& expect)
{
    say("");
    say("== " + name);
    say("expect: " + expect);
}

void saw(const std::string& what, const std::string& text)
{
    std::vector<std::string> lines = text_lines(text);
    if (lines.empty()) {
        say("saw (" + what + "): nothing");
        return;
    }
    say("saw (" + what + "):");
    for (const std::string& l : lines) say("    " + l);
}

void verdict(const std::string& name, const char* outcome, const std::string& why)
{
    say(std::string("=> ") + outcome + (why.empty() ? "" : " (" + why + ")"));
    std::string line = outcome;
    // Padding to 7 turns "PASS" into "PASS" and three blanks, lining up the names; report_summary
    // finds the outcome at the start.
    line.resize(7, ' ');
    results.push_back(line + name);
}

bool report_summary()
{
    say("");
    say("== summary");
    bool passed = true;
    for (const std::string& r : results) {
        say(r);
        if (r.compare(0, 4, "FAIL") == 0) passed = false;
    }
    return passed;
}
