#include "post_compile_e2e.h"

#include "runtime/support_notice.h"

#include <filesystem>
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
