// The quoted options, split again by the simulated PC's Windows command-line rules, give back
// exactly the values the IDE passed.
#include "platform/posix/host_path.h"
#include "post_compile/options.h"
#include "post_compile/post_compile.h"
#include "runtime/run_log.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

TEST(CommandLineRoundTrip, ChildReceivesExactlyTheValues)
{
    // These cover the places where quoting can go wrong: quotes inside a value, backslashes at its
    // end that would escape the closing quote, spaces and tabs, the empty value, and one that
    // tries to close its quotes and add a -board of its own.
    const char* values[] = {
        "usb:0/140000/0/3", "a\"b", "ends\\", "ends\\\\", "\\\"", "\" -v \"-board=evil",
        "two  spaces\t tab", "", "C:\\dir with space\\", "\"\"", "a\\\\\"b\\",
    };
    for (const char* v : values) {
        pc_options = post_compile_options{};
        log_verbose = 0;
        std::string tools = "D:\\tools", value = v;
        // The options are bare pointers into these strings, so tools and value must stay alive and
        // unchanged until the command line is built.
        pc_options.tools = &tools[0];
        pc_options.board = &value[0];
        pc_options.port = &value[0];
        reboot_command_line_build();
        std::vector<std::string> args = split_command_line(launch_buffer);
        // The bare program name follows the full path, so the two options are the third and fourth
        // elements.
        std::vector<std::string> want = {"D:\\tools\\quibex_reboot.exe", "quibex_reboot.exe",
                                         "-board=" + value, "-port=" + value};
        EXPECT_EQ(args, want) << launch_buffer;
    }
}

TEST(CommandLineRoundTrip, SplitterFollowsTheWindowsRules)
{
    // The round trip relies on this splitter, so it is checked on fixed lines too. Two backslashes
    // before a quote give one backslash and the quote opens a quoted part; three give one
    // backslash and a literal quote.
    struct {
        const char* line;
        std::vector<std::string> args;
    } cases[] = {
        {"\"C:\\a b\\p.exe\" x", {"C:\\a b\\p.exe", "x"}},
        {"C:\\a\\p.exe\t x  y", {"C:\\a\\p.exe", "x", "y"}},
        {"\"C:\\a\\\"x", {"C:\\a\\", "x"}},  // no escapes in the program name
        {"p a\\\\b", {"p", "a\\\\b"}},
        {"p a\\\\\"b c\"", {"p", "a\\b c"}},
        {"p a\\\\\\\"b", {"p", "a\\\"b"}},
        {"p \"a\"\"b\"", {"p", "a\"b"}},
        {"p \"\"", {"p", ""}},
        {"p \"unterminated  x", {"p", "unterminated  x"}},
    };
    for (auto& c : cases) EXPECT_EQ(split_command_line(c.line), c.args) << c.line;
}

}  // namespace
