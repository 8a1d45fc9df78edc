// Running the Windows build under Wine from a Linux-side test. Each test gets a Wine prefix of
// its own, copied from the warmed template (QUIBEX_WINE_TEMPLATE), so that its wineserver lives
// in the test's network namespace and answers the TCP table from there; the copy is removed
// with the test. The Windows programs are found in QUIBEX_WINDOWS_BIN (else the CMake cache
// variable of the same name).
#pragma once

#include <string>
#include <vector>

class wine_sandbox {
public:
    wine_sandbox() = default;
    wine_sandbox(const wine_sandbox&) = delete;
    wine_sandbox& operator=(const wine_sandbox&) = delete;
    ~wine_sandbox();

    // Checks that the Windows build holds program (e.g. "quibex_ports.exe") and that a template
    // prefix exists, then copies it. "" when ready; otherwise the reason, and skip() tells
    // whether the test should be skipped (nothing to run against) or has failed (the copy).
    std::string prepare(const std::string& program);
    bool skip() const { return skip_; }

    const std::string& windows_bin() const { return bin_; }
    // A folder beside the prefix for the test's own files, removed with it.
    const std::string& work_dir() const { return dir_; }
    const std::string& prefix() const { return prefix_; }
    // WINEPREFIX and quiet Wine, with more entries appended.
    std::vector<std::string> env(const std::vector<std::string>& more = {}) const;
    // wine <windows_bin>/<program> args...
    std::vector<std::string> argv(const std::string& program, const std::vector<std::string>& args = {}) const;

private:
    std::string bin_, dir_, prefix_;
    bool skip_ = false;
};

// The console streams of a Windows program write each line feed as CR LF.
std::string crlf(const std::string& lf);
