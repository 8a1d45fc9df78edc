// Windows paths and command lines inside the simulated PC, mapped to the host. Where paths are
// this system's own (path_style.h), a path is used as given.
#pragma once

#include <string>
#include <vector>

// The host path of a Windows path: "\" and "/" are the same separator.
std::string host_path(const char* windows_path);

// The host file to run for a Windows executable path: the path itself when it exists, else
// "X" for "X.exe" when only that exists. Empty when neither exists.
std::string host_executable(const char* windows_path);

// Splits a command line by the Windows C runtime's rules: the program name runs to the next
// double quote when it begins with one (no escapes), else to the first blank; then each
// argument is split at blanks outside double quotes, 2n backslashes before a double quote give
// n and the quote toggles quoting, 2n+1 give n and a literal double quote, backslashes before
// anything else stay, and "" inside quotes is one literal double quote.
std::vector<std::string> split_command_line(const char* line);
