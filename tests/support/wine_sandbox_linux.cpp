/*
 * Sets up and tears down one private Wine prefix and builds the command lines that use it.
 * prepare() checks the program and the template, then makes a temporary folder and copies the
 * template into it; env() and argv() read the paths it stored, so it must succeed before they are
 * used. The destructor undoes whatever part of prepare() got done.
 */
#include "wine_sandbox.h"

#include "child_process.h"

#include <cstdlib>
#include <filesystem>

namespace {

std::string env_or(const char* name, const char* fallback)
{
    const char* v = std::getenv(name);
    // A variable that is set but empty counts as unset.
    return v && *v ? v : fallback;
}

}  // namespace

std::string wine_sandbox::prepare(const std::string& program)
{
    bin_ = env_or("QUIBEX_WINDOWS_BIN", QUIBEX_WINDOWS_BIN);
    std::string templ = env_or("QUIBEX_WINE_TEMPLATE", "");
    // Raised before the two checks, so an early return from either means skip; lowered before the
    // copy, whose errors are failures.
    skip_ = true;
    if (bin_.empty() || !std::filesystem::exists(bin_ + "/" + program))
        return "no Windows build: set QUIBEX_WINDOWS_BIN to its bin folder";
    if (templ.empty() || !std::filesystem::is_directory(templ))
        return "no Wine prefix to copy: set QUIBEX_WINE_TEMPLATE to a warmed prefix";
    skip_ = false;
    dir_ = make_temp_dir("wine");
    if (dir_.empty()) return "no temporary folder for the Wine prefix";
    std::string prefix = dir_ + "/prefix";
    child_result copy = run_child({"/bin/cp", "-a", templ, prefix});
    if (copy.exit_status != 0) return "copying the Wine prefix failed: " + copy.err;
    // Stored only after a complete copy, while dir_ is already set, so a failed copy is still
    // deleted.
    prefix_ = prefix;
    return "";
}

wine_sandbox::~wine_sandbox()
{
    // The server must stop before its prefix is deleted; env() names the prefix, so other servers
    // keep running.
    if (!prefix_.empty()) run_child({"/usr/bin/wineserver", "-k"}, "", 20000, env());
    if (!dir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
}

std::vector<std::string> wine_sandbox::env(const std::vector<std::string>& more) const
{
    std::vector<std::string> e = {"WINEPREFIX=" + prefix_, "WINEDEBUG=-all", "WINEDLLOVERRIDES=mscoree,mshtml="};
    e.insert(e.end(), more.begin(), more.end());
    return e;
}

std::vector<std::string> wine_sandbox::argv(const std::string& program, const std::vector<std::string>& args) const
{
    std::vector<std::string> a = {"/usr/bin/wine", bin_ + "/" + program};
    a.insert(a.end(), args.begin(), args.end());
    return a;
}

std::string crlf(const std::string& lf)
{
    std::string out;
    for (char c : lf) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}
