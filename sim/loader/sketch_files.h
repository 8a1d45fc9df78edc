// sim/loader/sketch_files.h - the "dir:" and "file:" commands: find the build directory and
// the compiled file the tools name, and check that the file can be programmed.
#pragma once

#include <string>

// A Windows-style path as a path of this machine: "\" and "/" are the same separator.
std::string local_path(const std::string& windows_path);

// The local path of file in dir, both as the tool sent them.
std::string sketch_path(const std::string& dir, const std::string& file);

// "dir:": 1 when the directory exists; then it becomes the Loader's directory (as sent) and
// no file is loaded. 0 leaves everything as it was. note tells what was found.
int sketch_dir_command(const std::string& dir, std::string& note);

// "file:": 1 when the file exists in the Loader's directory; then it becomes the Loader's file
// and readable tells whether it is Intel HEX. 0 leaves everything as it was.
int sketch_file_command(const std::string& file, std::string& note);
