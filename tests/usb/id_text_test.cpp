// GUID texts, hex fields and class names of the device tree.
#include "runtime/run_log.h"
#include "usb/id_text.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

// Goes through unsigned char so that a byte above 0x7F widens to 0x00xx; a signed char would be
// sign-extended to 0xFFxx.
std::u16string wide(const char* s)
{
    std::u16string w;
    while (*s) w.push_back((char16_t)(unsigned char)*s++);
    return w;
}

// Returns string2guid's own result, 1 for a parsed text and 0 for a rejected one. The wide copy is
// a named local because the pointer handed over must stay valid during the call.
int parse(const char* text, platform_guid* g)
{
    std::u16string w = wide(text);
    return string2guid(reinterpret_cast<const uint16_t*>(w.c_str()), g);
}

// Compares whole entries, so text must include the closing line feed. It counts everything now in
// the log; clear the log first when an exact number matters.
int log_lines_with(const char* text)
{
    int n = 0;
    for (int i = 0; i < log_count; ++i)
        if (std::string(log_entries[i].text) == text) ++n;
    return n;
}

// Braces and leading spaces are optional and may repeat, the closing brace may be missing, either
// letter case works, and the groups may be split by an underscore, a space or a dot.
TEST(IdText, GuidTextsInEveryAcceptedForm)
{
    for (const char* text : {"{4D36E978-E325-11CE-BFC1-08002BE10318}", "4D36E978-E325-11CE-BFC1-08002BE10318",
                             "  {4d36e978-e325-11ce-bfc1-08002be10318}", "{ {4D36E978_E325 11CE.BFC1-08002BE10318"}) {
        platform_guid g{};
        EXPECT_EQ(parse(text, &g), 1) << text;
        EXPECT_TRUE(guid_equal(g, GUID_CLASS_PORTS)) << text;
        EXPECT_STREQ(classguid_name(g), "Ports");
    }
}

TEST(IdText, MalformedGuidTextsAreRejectedLoggedAndZeroed)
{
    log_clear_locked();
    const char* bad[] = {
        "{4D36E97-E325-11CE-BFC1-08002BE10318}",    // 7 digits
        "{4D36E9788-E325-11CE-BFC1-08002BE10318}",  // 9 digits
        "{4D36E978-E325-11CE-BFC1-08002BE103181}",  // 13 digits in the last group
        "{4D36E978-E325-11CE-BFC1",                 // ends early
        "{4D36E978",                                // ends right after a group
        "",
    };
    for (const char* text : bad) {
        platform_guid g;
        // Filled with a non-zero pattern first, so the zeros found afterwards must have been
        // written by the failing call.
        std::memset(&g, 0xAB, sizeof g);
        EXPECT_EQ(parse(text, &g), 0) << text;
        EXPECT_TRUE(guid_equal(g, platform_guid{})) << text;
    }
    // One line for each rejected text, six in all, which is why the log is cleared at the start.
    EXPECT_EQ(log_lines_with("string2guid: unknown format\n"), (int)(sizeof bad / sizeof bad[0]));
}

TEST(IdText, OnlyTheLowByteOfEachWideUnitCounts)
{
    std::u16string w = wide("{4D36E978-E325-11CE-BFC1-08002BE10318}");
    // Index 1 is the first digit after the brace. The unit becomes 0x4134, whose low byte is still
    // '4'.
    w[1] = (char16_t)(0x4100 | '4');
    platform_guid g{};
    EXPECT_EQ(string2guid(reinterpret_cast<const uint16_t*>(w.c_str()), &g), 1);
    EXPECT_TRUE(guid_equal(g, GUID_CLASS_PORTS));
}

TEST(IdText, ClassNamesAndTheBracedFallback)
{
    struct row { const char* text; const char* name; };
    const row rows[] = {
        {"{36FC9E60-C465-11CF-8056-444553540000}", "USB"},
        {"{A5DCBF10-6530-11D2-901F-00C04FB951ED}", "USB_DEVICE"},
        {"{745A17A0-74D3-11D0-B6FE-00A0C90F57DA}", "HID"},
        {"{4D36E978-E325-11CE-BFC1-08002BE10318}", "Ports"},
        {"{4D36E970-E325-11CE-BFC1-08002BE10318}", "MTD"},
        {"{4D36E96F-E325-11CE-BFC1-08002BE10318}", "Mouse"},
        {"{4D36E96C-E325-11CE-BFC1-08002BE10318}", "Media"},
        {"{4D36E96B-E325-11CE-BFC1-08002BE10318}", "Keyboard"},
        {"{4D36E97D-E325-11CE-BFC1-08002BE10318}", "System"},
        {"{4D36E966-E325-11CE-BFC1-08002BE10318}", "Computer"},
        {"{4d36e967-e325-11ce-bfc1-08002be10318}", "{4D36E967-E325-11CE-BFC1-08002BE10318}"},
    };
    // The last row is a class without a name: its lower-case text comes back in upper case, so the
    // fallback is formatted from the parsed value.
    for (const row& r : rows) {
        platform_guid g{};
        ASSERT_EQ(parse(r.text, &g), 1) << r.text;
        EXPECT_STREQ(classguid_name(g), r.name);
    }
    EXPECT_STREQ(classguid_name(platform_guid{}), "{00000000-0000-0000-0000-000000000000}");
}

TEST(IdText, HexFields)
{
    uint32_t v = 0;
    const char* after = "unset";
    const char* text = "USB\\VID_16C0&PID_0483";
    EXPECT_EQ(find_hex_field(text, "vid_", &v, 4, &after), 1);
    EXPECT_EQ(v, 0x16C0u);
    // Points just past the digits: 4 characters before the key, 4 of key and 4 of digits make 12,
    // the '&'. The lower-case key matches upper-case text.
    EXPECT_EQ(after, text + 12);
    EXPECT_EQ(find_hex_field(text, "pid_", &v, 4, nullptr), 1);
    EXPECT_EQ(v, 0x0483u);
    // A key without its digits does not end the search.
    EXPECT_EQ(find_hex_field("x&mi_zz&mi_01", "&mi_", &v, 2, nullptr), 1);
    EXPECT_EQ(v, 1u);
    // A key at the very end, or followed by too few digits, is no field.
    v = 77;
    EXPECT_EQ(find_hex_field("abc&mi_", "&mi_", &v, 2, &after), 0);
    // A failed search sets the end pointer to null but leaves the value alone, hence the 77
    // checked below.
    EXPECT_EQ(after, nullptr);
    EXPECT_EQ(find_hex_field("vid_16C", "vid_", &v, 4, nullptr), 0);
    EXPECT_EQ(v, 77u);
    // Digits beyond n do not matter.
    EXPECT_EQ(find_hex_field("rev_028099", "REV_", &v, 4, nullptr), 1);
    EXPECT_EQ(v, 0x0280u);
}

TEST(IdText, HexDigitsAndRuns)
{
    // The 5 is a marker: a failed parse must leave it in place, even when, as in "aG09", the first
    // digit was good.
    uint32_t v = 5;
    EXPECT_EQ(parse_hex_digits("aF09", &v, 4), 1);
    EXPECT_EQ(v, 0xAF09u);
    v = 5;
    EXPECT_EQ(parse_hex_digits("aG09", &v, 4), 0);
    EXPECT_EQ(v, 5u);
    EXPECT_EQ(parse_hex_digits("ab", &v, 3), 0);  // the terminator is no digit
    EXPECT_EQ(v, 5u);
    // Zero digits succeed with value 0 without looking at the text.
    EXPECT_EQ(parse_hex_digits("zz", &v, 0), 1);
    EXPECT_EQ(v, 0u);
    // 10 digits and 6 letters in each case make 22; the 1 after the g is not counted.
    EXPECT_EQ(hex_run_length("0123456789abcdefABCDEFg1"), 22);
    EXPECT_EQ(hex_run_length("g"), 0);
    EXPECT_EQ(hex_run_length(""), 0);
}

}  // namespace
