/*
 * Checks the command line built for quibex_reboot.exe as text, without starting a process. The
 * builder takes no arguments: it reads the globals pc_options and log_verbose and writes
 * launch_buffer, so the fixture resets the inputs before a test and copies the result out. The
 * QuotedOption tests call the appending helper directly, to pin its escaping and what it leaves
 * when space runs out.
 */
#include "post_compile/options.h"
#include "post_compile/post_compile.h"
#include "runtime/run_log.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

struct RebootCommandLine : ::testing::Test {
    void SetUp() override
    {
        // The tests point these options into their own local strings, so a pointer left from an
        // earlier test would dangle.
        pc_options = post_compile_options{};
        log_verbose = 0;
    }
    std::string build()
    {
        reboot_command_line_build();
        return launch_buffer;
    }
};

TEST_F(RebootCommandLine, ExecutableFromToolsDirectory)
{
    // A trailing backslash serves as the separator. A trailing slash is converted but still gets a
    // separator added, hence the two backslashes in the last row.
    struct {
        const char* tools;
        const char* line;
    } cases[] = {
        {"D:\\tools", "\"D:\\tools\\quibex_reboot.exe\" quibex_reboot.exe"},
        {"D:\\tools\\", "\"D:\\tools\\quibex_reboot.exe\" quibex_reboot.exe"},
        {"D:/ide/tools", "\"D:\\ide\\tools\\quibex_reboot.exe\" quibex_reboot.exe"},
        {"D:/ide/tools/", "\"D:\\ide\\tools\\\\quibex_reboot.exe\" quibex_reboot.exe"},
    };
    for (auto& c : cases) {
        std::string tools = c.tools;
        pc_options.tools = &tools[0];
        EXPECT_EQ(build(), c.line) << c.tools;
    }
}

TEST_F(RebootCommandLine, VerboseAndOptionsInTheirOrder)
{
    std::string tools = "D:/ide/tools", board = "quibex41", port = "usb:0/140000/0/3";
    pc_options.tools = &tools[0];
    // Port is set before board, yet board comes first in the expected line: the order is the
    // builder's own.
    pc_options.port = &port[0];
    pc_options.board = &board[0];
    log_verbose = 1;
    // Slashes inside option values stay as they are.
    EXPECT_EQ(build(), "\"D:\\ide\\tools\\quibex_reboot.exe\" quibex_reboot.exe -v "
                       "\"-board=quibex41\" \"-port=usb:0/140000/0/3\"");

    std::string label = "COM3 (Serial)", protocol = "serial";
    pc_options.portlabel = &label[0];
    pc_options.portprotocol = &protocol[0];
    // A null option is left out of the line altogether.
    pc_options.board = nullptr;
    log_verbose = 0;
    EXPECT_EQ(build(), "\"D:\\ide\\tools\\quibex_reboot.exe\" quibex_reboot.exe "
                       "\"-port=usb:0/140000/0/3\" \"-portlabel=COM3 (Serial)\" \"-portprotocol=serial\"");
}

TEST_F(RebootCommandLine, ALineThatDoesNotFitIsReportedAndStaysWithinTheBuffer)
{
    std::string tools = "D:\\tools", port;
    pc_options.tools = &tools[0];
    pc_options.port = &port[0];
    // The executable and " quibex_reboot.exe" take 46 bytes, " \"-port=" and the closing quote 9.
    const size_t room = LAUNCH_BUFFER_SIZE - 1 - 46 - 9;
    struct {
        size_t value;
        int fits;
    } cases[] = {{room, 1}, {room + 1, 0}, {3 * LAUNCH_BUFFER_SIZE, 0}};
    for (auto& c : cases) {
        port.assign(c.value, 'p');
        // assign may move the string's storage, so the pointer is taken again.
        pc_options.port = &port[0];
        EXPECT_EQ(reboot_command_line_build(), c.fits) << c.value;
        EXPECT_LE(std::strlen(launch_buffer), (size_t)LAUNCH_BUFFER_SIZE - 1);
    }
    // After the oversized last case the line still starts intact: 46 bytes plus the 8 up to the
    // equals sign make 54.
    EXPECT_EQ(std::string(launch_buffer).compare(0, 54, "\"D:\\tools\\quibex_reboot.exe\" quibex_reboot.exe \"-port="), 0);
}

TEST(QuotedOption, OrdinaryValuesKeepTheirPlainForm)
{
    char buf[64] = "x ";
    append_quoted_option(buf, sizeof buf, "-port=", "usb:0/1 a\\b");
    EXPECT_STREQ(buf, "x \"-port=usb:0/1 a\\b\"");
}

TEST(QuotedOption, QuotesAndTrailingBackslashesAreEscaped)
{
    // Backslashes double only in front of a quote, the closing one included: one at the end
    // becomes two, two become four, and one before an inner quote becomes three with the quote's
    // own escape.
    struct {
        const char* value;
        const char* quoted;
    } cases[] = {
        {"a\"b", "\"-v=a\\\"b\""},
        {"a\\", "\"-v=a\\\\\""},
        {"a\\\\", "\"-v=a\\\\\\\\\""},
        {"a\\\"b", "\"-v=a\\\\\\\"b\""},
        {"\"", "\"-v=\\\"\""},
        {"", "\"-v=\""},
    };
    for (auto& c : cases) {
        char buf[64] = "";
        append_quoted_option(buf, sizeof buf, "-v=", c.value);
        EXPECT_STREQ(buf, c.quoted) << c.value;
    }
}

TEST(QuotedOption, CutAtTheSpaceLeft)
{
    // Seven characters and the terminator fill the 8 bytes, so z, y and the closing quote are lost
    // and the result is 0.
    char buf[8] = "ab";
    EXPECT_EQ(append_quoted_option(buf, sizeof buf, "-p=", "xyz"), 0);
    EXPECT_STREQ(buf, "ab\"-p=x");
    char exact[10] = "ab";
    EXPECT_EQ(append_quoted_option(exact, sizeof exact, "-p=", "x"), 1);
    EXPECT_STREQ(exact, "ab\"-p=x\"");
}

}  // namespace
