/*
 * Maps Windows paths and command lines to host ones. host_executable builds on host_path and
 * probes the result with stat, while split_command_line works on text alone and leaves the program
 * name's separators unconverted. No state is kept between calls.
 */
#include "host_path.h"

#include "path_style.h"

#include <cstring>
#include <sys/stat.h>

std::string host_path(const char* windows_path)
{
    std::string p = windows_path;
    if (!host_paths_are_windows()) return p;
    for (char& c : p)
        if (c == '\\') c = '/';
    return p;
}

static bool exists(const std::string& p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

std::string host_executable(const char* windows_path)
{
    std::string p = host_path(windows_path);
    if (exists(p)) return p;
    if (!host_paths_are_windows()) return "";
    size_t n = p.size();
    // The suffix match is case-sensitive, so "TOOL.EXE" is never tried as "TOOL".
    if (n > 4 && p.compare(n - 4, 4, ".exe") == 0 && exists(p.substr(0, n - 4))) return p.substr(0, n - 4);
    return "";
}

static bool blank(char c) { return c == ' ' || c == '\t'; }

std::vector<std::string> split_command_line(const char* line)
{
    std::vector<std::string> args;
    const char* p = line;
    // The program name: no escapes.
    std::string name;
    if (*p == '"') {
        ++p;
        while (*p && *p != '"') name += *p++;
        if (*p == '"') ++p;
    } else {
        while (*p && !blank(*p)) name += *p++;
    }
    // Pushed even when empty, so the result has at least one element.
    args.push_back(name);
    for (;;) {
        while (blank(*p)) ++p;
        if (!*p) break;
        std::string arg;
        bool quoted = false;
        while (*p && (quoted || !blank(*p))) {
            if (*p == '\\') {
                // With three backslashes before a quote, n is 3: one backslash is added and the
                // quote is literal. With two, one is added and the quote is left for the next
                // pass, which toggles quoting.
                size_t n = 0;
                while (*p == '\\') ++n, ++p;
                if (*p == '"') {
                    arg.append(n / 2, '\\');
                    if (n % 2) {
                        arg += '"';
                        ++p;
                    }
                } else {
                    arg.append(n, '\\');
                }
            } else if (*p == '"') {
                ++p;
                if (quoted && *p == '"') {
                    arg += '"';
                    ++p;
                } else {
                    quoted = !quoted;
                }
            } else {
                arg += *p++;
            }
        }
        // An argument written as "" arrives here empty and is kept.
        args.push_back(arg);
    }
    return args;
}
