#include "wine_bus.h"

#include <filesystem>

namespace {

// Z:\path\to\folder for a Linux folder.
std::string windows_path(const std::string& unix_path)
{
    std::string out = "Z:";
    for (char c : unix_path) out += c == '/' ? '\\' : c;
    return out;
}

}  // namespace

std::string wine_bus::install(bool fill_gaps, const std::vector<std::string>& also)
{
    dir_ = wine_.windows_bin() + "/winbus";
    if (!std::filesystem::exists(dir_ + "/qtbusctl.exe")) return "the Windows build has no test bus (bin/winbus)";
    // A lasting wineserver: the services, and with them the bus, stay up between programs. It
    // ends a minute after the last program, should the test end without removing its prefix.
    child_result server = run_child({"/usr/bin/wineserver", "-p60"}, "", 20000, wine_.env());
    if (server.exit_status != 0) return "wineserver -p60 failed: " + server.err;
    // The services (the device manager among them) start with the first program; started here
    // with the null device as their streams, they hold no pipe of a later program open.
    background_child boot;
    if (!boot.start({"/usr/bin/wine", "wineboot"}, "", "", wine_.env())) return "wineboot did not start";
    if (!wait_until([&] { return !boot.running(); }, 60000)) return "wineboot did not end";
    child_result r = run_child({"/usr/bin/wine", dir_ + "/qtbusctl.exe", "install", windows_path(dir_)}, "", 90000, wine_.env());
    if (r.exit_status != 0) return "installing the bus failed: " + r.err;
    if (!fill_gaps) return "";
    std::vector<std::string> argv = {"/usr/bin/wine", dir_ + "/qtbusctl.exe", "fill-gaps", windows_path(dir_),
                                     "quibex_ports.exe", "quibex_serialmon.exe", "quibex_reboot.exe",
                                     "quibex_post_compile.exe", "loadersim.exe"};
    argv.insert(argv.end(), also.begin(), also.end());
    r = run_child(argv, "", 60000, wine_.env());
    if (r.exit_status != 0) return "installing the gap-filler failed: " + r.err;
    return "";
}

child_result wine_bus::ctl(const std::vector<std::string>& args) const
{
    std::vector<std::string> argv = {"/usr/bin/wine", dir_ + "/qtbusctl.exe"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_child(argv, "", 30000, wine_.env());
}
