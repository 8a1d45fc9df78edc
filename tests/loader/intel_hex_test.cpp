// Which images the stand-in Loader calls readable.
#include "sim/loader/intel_hex.h"

#include <gtest/gtest.h>

namespace {

const char* const eof = ":00000001FF\n";
const char* const data = ":0300300002337A1E\n";  // 3 bytes at 0x0030

struct hex_case {
    const char* name;
    std::string text;
    const char* fault;  // "" when readable, else the start of the reason
};

TEST(IntelHex, RecordSyntaxChecksumsAndTheEndRecord)
{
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
    for (const hex_case& c : cases)
        EXPECT_EQ(intel_hex_fault(c.text).rfind(c.fault, 0), 0u)
            << c.name << ": got \"" << intel_hex_fault(c.text) << "\"";
    for (const hex_case& c : cases) {
        if (*c.fault == 0) {
            EXPECT_EQ(intel_hex_fault(c.text), "") << c.name;
        }
    }
}

TEST(IntelHex, AFileThatIsMissingIsAFault)
{
    EXPECT_EQ(intel_hex_file_fault("/nonexistent/dir/sketch.hex"), "cannot open the file");
}

}  // namespace
