// Running quibex_post_compile as the IDE does, in a test's own loopback, with a build folder and
// a tools folder of its own.
#pragma once

#include "tests/support/child_process.h"
#include "tests/support/loader_transcript.h"

#include <string>
#include <vector>

struct post_compile_world {
    std::string root;   // a fresh temporary folder
    std::string build;  // root/build: the IDE's build folder
    std::string tools;  // root/tools: holds the Loader and quibex_reboot when a test puts them there

    post_compile_world();
    ~post_compile_world();

    // Runs quibex_post_compile with args (after its own name) and extra environment entries.
    child_result run(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                     int timeout_ms = 60000) const;

    // Puts an executable shell script into the tools folder.
    void tool_script(const std::string& name, const std::string& body) const;
    // Copies the stand-in reboot child into the tools folder as quibex_reboot.
    void reboot_standin() const;
    // Writes build/<name> as a small valid Intel HEX image.
    void hex_file(const std::string& name) const;
};

// The texts of the log records a Loader received, checking that every one came from tool 1.
std::vector<std::string> post_compile_log(const std::vector<loader_event>& events);

// The commands a Loader received, log batches left out.
std::vector<std::string> commands_without_log(const std::vector<loader_event>& events);

// The support notice, as printed.
extern const std::string support_notice;
// The usage text on standard output.
extern const std::string usage_text;
