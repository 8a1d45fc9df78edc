/*
 * Both commands turn the tool's path into a local one, test it on disk and, on success, record the
 * result in the shared loader state under loader_state_mutex. The directory command has to succeed
 * first, because the file command resolves its name against the directory stored there.
 */
#include "sketch_files.h"

#include "intel_hex.h"
#include "loader_state.h"

#include <filesystem>
#include <system_error>

std::string local_path(const std::string& windows_path)
{
    std::string p = windows_path;
    for (char& c : p)
        if (c == '\\') c = '/';
    return p;
}

std::string sketch_path(const std::string& dir, const std::string& file)
{
    std::string path = local_path(dir);
    // "C:\out" and "a.hex" give "C:/out/a.hex"; an empty dir gets no slash, which would otherwise
    // turn the file into an absolute path.
    if (!path.empty() && path.back() != '/') path += '/';
    return path + local_path(file);
}

int sketch_dir_command(const std::string& dir, std::string& note)
{
    // With an error_code, a failing disk query counts as "not there" instead of throwing.
    std::error_code ec;
    std::string path = local_path(dir);
    if (path.empty() || !std::filesystem::is_directory(path, ec)) {
        note = "no directory " + path;
        return 0;
    }
    std::lock_guard<std::mutex> hold(loader_state_mutex);
    loader.dir = dir;
    loader.file.clear();
    loader.readable = 0;
    note = "directory " + path;
    return 1;
}

int sketch_file_command(const std::string& file, std::string& note)
{
    std::string dir;
    {
        // Held just for the copy, so the disk checks and the hex parse run without blocking other
        // users of the state.
        std::lock_guard<std::mutex> hold(loader_state_mutex);
        dir = loader.dir;
    }
    std::error_code ec;
    std::string name = local_path(file);
    if (dir.empty() || name.empty()) {
        note = dir.empty() ? "no directory loaded" : "no file name";
        return 0;
    }
    std::string path = sketch_path(dir, file);
    if (!std::filesystem::is_regular_file(path, ec)) {
        note = "no file " + path;
        return 0;
    }
    std::string fault = intel_hex_file_fault(path);
    std::lock_guard<std::mutex> hold(loader_state_mutex);
    loader.file = file;
    loader.readable = fault.empty();
    note = "file " + path + (fault.empty() ? " readable" : " unreadable: " + fault);
    return 1;
}
