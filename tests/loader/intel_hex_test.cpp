// Which images the stand-in Loader calls readable.
#include "sim/loader/intel_hex.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

// Feeds Intel HEX text to the parser and compares the fault text it returns, where an empty string
// means readable. Two shared records serve as building blocks: a table splices them with damaged
// variants to check syntax faults, and a second test strings them behind address records to check
// the blocks that the parser fills. The last test goes through the file-reading entry point
// instead of a string.
const char* const eof = ":00000001FF\n";
// The checksum makes all bytes add up to 0 modulo 256: 03+00+30+00+02+33+7A is E2, and E2+1E is
// 100.
const char* const data = ":0300300002337A1E\n";  // 3 bytes at 0x0030

struct hex_case {
    const char* name;
    std::string text;
    const char* fault;  // "" when readable, else the start of the reason
};

TEST(IntelHex, RecordSyntaxChecksumsAndTheEndRecord)
{
    // Apart from the checksum case itself, a damaged record with a complete set of bytes carries a
    // checksum that fits its new contents, so only the intended fault can be reported. With count
    // 04 the sum is E3, hence the ending 1D.
    const hex_case cases[] = {
        {"data then end", std::string(data) + eof, ""},
        {"CRLF, lower case, blank lines", ":0300300002337a1e\r\n\r\n:00000001ff\r\n\n", ""},
        {"extended address record", std::string(":020000040800F2\n") + data + eof, ""},
        {"empty file", "", "no end-of-file record"},
        {"no end record", data, "no end-of-file record"},
        {"bad checksum", std::string(":0300300002337A1F\n") + eof, "line 1: bad checksum"},
        {"count does not match", std::string(":0400300002337A1D\n") + eof, "line 1: byte count does not match"},
        {"no colon", std::string("0300300002337A1E\n") + eof, "line 1: no colon"},
        {"not hex", std::string(":03003000023G7A1E\n") + eof, "line 1: not a hex digit"},
        {"odd length", std::string(":0300300002337A1\n") + eof, "line 1: bad record length"},
        {"unknown type", std::string(":00000006FA\n") + eof, "line 1: unknown record type"},
        {"end record with data", ":0100000100FE\n", "line 1: wrong length for its type"},
        {"records after the end", std::string(eof) + data, "line 2: data after the end-of-file record"},
        {"a text file", "hello world\n", "line 1: no colon"},
    };
    // rfind with position 0 tests for a prefix, so a case can leave out the tail of a message.
    for (const hex_case& c : cases)
        EXPECT_EQ(intel_hex_fault(c.text).rfind(c.fault, 0), 0u)
            << c.name << ": got \"" << intel_hex_fault(c.text) << "\"";
    // An empty prefix matches any message, so the loop above would pass a readable case that was
    // refused. This one demands an exactly empty fault.
    for (const hex_case& c : cases) {
        if (*c.fault == 0) {
            EXPECT_EQ(intel_hex_fault(c.text), "") << c.name;
        }
    }
}

TEST(IntelHex, TheImageIsCutIntoBlocksAtTheirFullAddress)
{
    // 3 bytes at 0x0030; a segment base of 0x1000 (0x10000) and a linear base of 0x0002
    // (0x20000) move the same record; bytes across a block boundary fill two blocks.
    hex_image image;
    // Each base record replaces the one before it: the third copy lands at 0x20030, not 0x30030.
    // The last record starts at 0x2003E, so two of its four bytes fall in the block at 0x20000 and
    // two in the one at 0x20040.
    ASSERT_EQ(intel_hex_image(std::string(data) + ":020000021000EC\n" + data + ":020000040002F8\n" + data +
                                  ":04003E001122334414\n" + eof,
                              &image),
              "");
    std::vector<unsigned long> addresses;
    for (const auto& b : image.blocks) addresses.push_back(b.first);
    EXPECT_EQ(addresses, (std::vector<unsigned long>{0x0, 0x10000, 0x20000, 0x20040}));
    // Only bytes from data records count, not the FF filler: 3 + 3 + 3 + 4.
    EXPECT_EQ(image.data_bytes, 13u);
    // A block is 64 bytes long, and addresses that no record wrote hold FF.
    std::string first(64, '\xFF');
    first.replace(0x30, 3, "\x02\x33\x7A");
    EXPECT_EQ(image.blocks[0x0], first);
    EXPECT_EQ(image.blocks[0x20000].substr(0x3E), "\x11\x22");
    EXPECT_EQ(image.blocks[0x20040].substr(0, 3), "\x33\x44\xFF");

    // Readable, yet beyond the three address bytes a block carries.
    const std::string high = std::string(":020000040100F9\n") + data + eof;
    EXPECT_EQ(intel_hex_fault(high), "");
    EXPECT_EQ(intel_hex_image(high, &image), "line 2: data beyond the programmable range");
}

TEST(IntelHex, AFileThatIsMissingIsAFault)
{
    EXPECT_EQ(intel_hex_file_fault("/nonexistent/dir/sketch.hex"), "cannot open the file");
}

}  // namespace
