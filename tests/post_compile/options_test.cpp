/*
 * Checks how the command line is turned into pc_options and log_verbose, and tests the helpers
 * unquote_arg and same_directory directly. The fixture keeps the arguments in storage and hands
 * post_compile_read_args pointers to them, because an option may point straight into its argument.
 * The options and the verbose flag are globals, so SetUp clears them before a test and again
 * between two reads in the same test. Options that are heap copies are freed by release_copies,
 * which must run while storage still holds the arguments of the last read.
 */
#include "post_compile/options.h"
#include "post_compile/post_compile.h"
#include "runtime/run_log.h"
#include "runtime/unquote_arg.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

struct OptionsTest : ::testing::Test {
    void SetUp() override
    {
        release_copies();
        pc_options = post_compile_options{};
        log_verbose = 0;
    }
    void TearDown() override { release_copies(); }
    // Values that unquote_arg copied; the others point into the arguments.
    void release_copies()
    {
        for (char* v : {pc_options.file, pc_options.path, pc_options.tools, pc_options.board,
                        pc_options.port, pc_options.portlabel, pc_options.portprotocol}) {
            bool own = false;
            // A value inside one of the stored arguments is not ours to free. The end counts as
            // inside: for "-port=" the empty value starts at index 6, which is the size of the
            // string.
            for (auto& a : storage) own |= v >= &a[0] && v <= &a[0] + a.size();
            if (v && !own) free(v);
        }
        // Clearing the pointers makes a second call harmless, as TearDown and the next SetUp both
        // come through here.
        pc_options = post_compile_options{};
    }
    void read(std::vector<std::string> args)
    {
        args.insert(args.begin(), "quibex_post_compile.exe");
        // The pointers are taken after the copy is complete, and storage must not change
        // afterwards. Replacing it while the options are still set would leave them dangling and
        // spoil the ownership check.
        storage = args;
        argv.clear();
        for (auto& a : storage) argv.push_back(&a[0]);
        post_compile_read_args((int)argv.size(), argv.data());
    }
    static std::string text(const char* s) { return s ? s : "<absent>"; }
    std::vector<std::string> storage;
    std::vector<char*> argv;
};

TEST_F(OptionsTest, OrderAndUnknownArgumentsDoNotMatter)
{
    const std::vector<std::string> forward = {"-file=sketch.ino", "-path=C:\\b", "-tools=C:\\t",
                                              "-board=quibex41", "-port=usb:0/1", "-portlabel=L",
                                              "-portprotocol=P", "-reboot", "-v"};
    std::vector<std::string> shuffled = {"-v", "extra", "-portprotocol=P", "-reboot", "-port=usb:0/1",
                                         "-tools=C:\\t", "--", "-portlabel=L", "-board=quibex41",
                                         "-path=C:\\b", "-file=sketch.ino"};
    for (const auto& args : {forward, shuffled}) {
        // Without this reset the second order could pass on values left by the first.
        SetUp();
        read(args);
        EXPECT_EQ(text(pc_options.file), "sketch.ino");
        EXPECT_EQ(text(pc_options.path), "C:\\b");
        EXPECT_EQ(text(pc_options.tools), "C:\\t");
        EXPECT_EQ(text(pc_options.board), "quibex41");
        EXPECT_EQ(text(pc_options.port), "usb:0/1");
        EXPECT_EQ(text(pc_options.portlabel), "L");
        EXPECT_EQ(text(pc_options.portprotocol), "P");
        EXPECT_EQ(pc_options.reboot, 1);
        EXPECT_EQ(log_verbose, 1);
    }
}

TEST_F(OptionsTest, FlagsMatchByTheirOwnRule)
{
    read({"-rebootnow", "-verbose", "-file=a"});
    EXPECT_EQ(pc_options.reboot, 1);  // a prefix is enough
    EXPECT_EQ(log_verbose, 0);        // only the whole argument counts
    EXPECT_EQ(text(pc_options.port), "<absent>");
    SetUp();
    read({"-rebo", "-portlabel=x"});  // too short for -reboot; not -port=
    EXPECT_EQ(pc_options.reboot, 0);
    EXPECT_EQ(text(pc_options.port), "<absent>");
    EXPECT_EQ(text(pc_options.portlabel), "x");
}

TEST_F(OptionsTest, LaterOccurrenceWinsAndQuotesComeOff)
{
    // The quoted -tools values become copies while the -port values point into the arguments, so
    // replacing an earlier value is tried for both kinds.
    read({"-path=\"C:\\My Sketch\\build\"", "-file=\"\"", "-port=first", "-port=second", "-board=\"x",
          "-tools=\"old\"", "-tools=\"new\""});
    EXPECT_EQ(text(pc_options.tools), "new");  // the earlier copy is released
    EXPECT_EQ(text(pc_options.path), "C:\\My Sketch\\build");
    EXPECT_EQ(text(pc_options.file), "\"\"");  // a lone pair stays as it is
    EXPECT_EQ(text(pc_options.port), "second");
    EXPECT_EQ(text(pc_options.board), "\"x");
}

TEST(UnquoteArg, RemovesOnlyOneSurroundingPair)
{
    struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"\"a\"", "a"},     {"\"\"\"", "\""},  {"\"\"", "\"\""},      {"\"", "\""},
        {"", ""},           {"a\"", "a\""},   {"\"\"ab\"\"", "\"ab\""}, {"plain", "plain"},
    };
    for (auto& c : cases) {
        std::string in = c.in;
        // The input pointer itself comes back when there is no pair to remove, otherwise a heap
        // copy that the caller frees. Three quotes in a row lose the outer two and leave one.
        char* r = unquote_arg(&in[0], "");
        ASSERT_NE(r, nullptr) << c.in;
        EXPECT_EQ(std::string(r), c.out) << c.in;
        if (r != &in[0]) free(r);
    }
    EXPECT_EQ(unquote_arg(nullptr, ""), nullptr);
}

TEST(SameDirectory, OneTrailingSeparatorIgnoredCaseKept)
{
    // Two separators at the end lose just one, so that path differs from the one without any.
    // Empty paths do not match even each other, and neither do "\" and "/", of which nothing is
    // left without the separator.
    struct {
        const char* a;
        const char* b;
        int same;
    } cases[] = {
        {"C:\\build", "C:\\build\\", 1}, {"C:\\build/", "C:\\build", 1}, {"C:\\build\\", "C:\\build/", 1},
        {"C:\\build\\\\", "C:\\build", 0}, {"C:\\Build", "C:\\build", 0}, {"C:\\build", "C:\\buil", 0},
        {"", "", 0}, {"\\", "/", 0}, {"x", "x", 1},
    };
    for (auto& c : cases) EXPECT_EQ(same_directory(c.a, c.b), c.same) << c.a << " | " << c.b;
}

}  // namespace
