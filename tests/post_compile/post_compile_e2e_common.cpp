/*
 * Gives an end-to-end test a throwaway root with a build and a tools folder, helpers that fill
 * them, and a call that runs the built quibex_post_compile. A test fills the folders, runs the
 * program, then splits the Loader's transcript into log texts and commands with the two functions
 * at the end. The folders vanish with the object, so read files in them before it goes.
 */
#include "post_compile_e2e.h"

#include "runtime/support_notice.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

const std::string support_notice = QUIBEX_SUPPORT_NOTICE;
const std::string usage_text =
    "\nquibex_post_compile - inform the Quibex Loader of freshly compiled code\n\nUsage:\n"
    "   quibex_post_compile -file=<file> -path=<path> -tools=<toolspath>\n\n"
    "       <file> - The code to program (without .hex) to your Quibex board\n"
    "       <path> - The directory where <file.hex> is located\n"
    "       <toolspath> - The directory where the Quibex Loader is located\n\n";

post_compile_world::post_compile_world()
    : root(make_temp_dir("postc")), build(root + "/build"), tools(root + "/tools")
{
    mkdir(build.c_str(), 0755);
    mkdir(tools.c_str(), 0755);
}

post_compile_world::~post_compile_world()
{
    // The error_code overload reports a failure without throwing; an exception leaving a
    // destructor would end the whole test program.
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}

child_result post_compile_world::run(const std::vector<std::string>& args,
                                     const std::vector<std::string>& env, int timeout_ms) const
{
    std::vector<std::string> argv = {std::string(QUIBEX_BIN_DIR) + "/quibex_post_compile"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_child(argv, "", timeout_ms, env);
}

void post_compile_world::tool_script(const std::string& name, const std::string& body) const
{
    std::string path = tools + "/" + name;
    write_file(path, "#!/bin/sh\n" + body);
    chmod(path.c_str(), 0755);
}

void post_compile_world::reboot_standin() const
{
    std::filesystem::copy_file(std::string(QUIBEX_BIN_DIR) + "/reboot_standin", tools + "/quibex_reboot",
                               std::filesystem::copy_options::overwrite_existing);
}

void post_compile_world::hex_file(const std::string& name) const
{
    // One record with bytes 01 to 04 at address 0, then the end record. The first record's bytes
    // add up to 0E, and F2 brings that to 100 hex.
    write_file(build + "/" + name, ":0400000001020304F2\n:00000001FF\n");
}

std::vector<std::string> post_compile_log(const std::vector<loader_event>& events)
{
    std::vector<std::string> texts;
    for (const loader_event& e : loader_events(events, "log")) {
        // EXPECT_ and not ASSERT_: a failing ASSERT_ returns without a value, which does not
        // compile in a function that returns one.
        EXPECT_EQ(e.tool, 1) << e.text;
        texts.push_back(e.text);
    }
    EXPECT_TRUE(loader_events(events, "bad-log").empty());
    return texts;
}

std::vector<std::string> commands_without_log(const std::vector<loader_event>& events)
{
    std::vector<std::string> out;
    for (const std::string& c : loader_texts(events, "cmd"))
        if (c.compare(0, 4, "log:") != 0) out.push_back(c);
    return out;
}
