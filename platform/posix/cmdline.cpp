// The command line of a program on the simulated PC: its arguments, read back from the kernel,
// joined as a Windows parent would carry them to its child.
#include "../cmdline.h"

#include <cstdio>
#include <string>

// Appends one argument quoted by the rules that CommandLineToArgvW reverses.
static void append_windows_arg(std::string& line, const std::string& arg)
{
    if (!line.empty()) line += ' ';
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
        line += arg;
        return;
    }
    line += '"';
    size_t slashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++slashes;
            continue;
        }
        if (c == '"') slashes = slashes * 2 + 1;  // backslashes before a quote, and the quote, escaped
        line.append(slashes, '\\');
        slashes = 0;
        line += c;
    }
    line.append(slashes * 2, '\\');  // backslashes before the closing quote
    line += '"';
}

const char* command_line_text(void)
{
    static std::string line;
    static int read_once = 0;
    if (read_once) return line.empty() ? nullptr : line.c_str();
    read_once = 1;
    FILE* f = std::fopen("/proc/self/cmdline", "rb");
    if (!f) return nullptr;
    std::string arg;
    int c;
    bool any = false;
    while ((c = std::fgetc(f)) != EOF) {
        any = true;
        if (c == 0) {
            append_windows_arg(line, arg);
            arg.clear();
        } else {
            arg += (char)c;
        }
    }
    if (!arg.empty()) append_windows_arg(line, arg);
    std::fclose(f);
    return any && !line.empty() ? line.c_str() : nullptr;
}
