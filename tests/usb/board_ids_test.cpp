// The identity tables: every row, the release-number variants, and the range test of each.
#include "usb/board_ids.h"

#include <gtest/gtest.h>
#include <string>

namespace {

// Both ends of the range, 0x0474 and 0x04D7, are checked with their outer neighbours. The last
// case takes a product id inside the range, so that the vendor alone decides.
TEST(BoardIds, QuibexIdRangeIsInclusiveAndNeedsTheVendor)
{
    EXPECT_TRUE(is_quibex_usb_id(0x16C0, 0x0474));
    EXPECT_TRUE(is_quibex_usb_id(0x16C0, 0x04D7));
    EXPECT_FALSE(is_quibex_usb_id(0x16C0, 0x0473));
    EXPECT_FALSE(is_quibex_usb_id(0x16C0, 0x04D8));
    EXPECT_FALSE(is_quibex_usb_id(0x16C1, 0x0483));
}

// Where a product has variants, the release number picks the name: for 0x0485, 0x0212 gives
// MIDIx16, 0x0211 gives MIDIx4 and the unrelated 0x0275 plain MIDI. Product 0x048A has no x4 name,
// so 0x0211 falls back to the plain one there.
TEST(BoardIds, PersonalityNames)
{
    struct row { int vid, pid, ver; const char* name; };
    const row rows[] = {
        {0x16C0, 0x0476, 0, "Everything"},
        {0x16C0, 0x0478, 0x0280, "Bootloader"},
        {0x16C0, 0x0482, 0, "Keyboard+Mouse+Joystick"},
        {0x16C0, 0x0483, 0, "Serial"},
        {0x1234, 0x0483, 0, "Serial"},  // the vendor id is not consulted
        {0x16C0, 0x0485, 0x0212, "MIDIx16"},
        {0x16C0, 0x0485, 0x0211, "MIDIx4"},
        {0x16C0, 0x0485, 0x0275, "MIDI"},
        {0x16C0, 0x0486, 0, "RawHID"},
        {0x16C0, 0x0487, 0, "Serial+Keyboard+Mouse+Joystick"},
        {0x16C0, 0x0488, 0, "FlightSim"},
        {0x16C0, 0x0489, 0x0212, "Serial+MIDIx16"},
        {0x16C0, 0x0489, 0x0211, "Serial+MIDIx4"},
        {0x16C0, 0x0489, 0x0100, "Serial+MIDI"},
        {0x16C0, 0x048A, 0x0212, "Serial+MIDIx16+Audio"},
        {0x16C0, 0x048A, 0x0211, "Serial+MIDI+Audio"},
        {0x16C0, 0x04D0, 0, "Keyboard"},
        {0x16C0, 0x04D1, 0, "MTPDisk"},
        {0x16C0, 0x04D2, 0, "Audio"},
        {0x16C0, 0x04D3, 0, "Keyboard+TouchScreen"},
        {0x16C0, 0x04D4, 0, "Keyboard+Mouse+TouchScreen"},
        {0x16C0, 0x04D9, 0, "FlightSim+Joystick"},
        {0x16C0, 0x0484, 0, "Unknown"},  // has an emulated-serial interface but no name
        {0x16C0, 0x0477, 0, "Unknown"},
        {0x16C0, 0x04DA, 0, "Unknown"},
    };
    // Wrapped in std::string so that the characters are compared, not the pointers.
    for (const row& r : rows)
        EXPECT_EQ(std::string(usb_type_name(r.vid, r.pid, r.ver)), r.name)
            << std::hex << r.pid << " " << r.ver;
}

// The result is an interface number, with -1 for none. Zero is a real answer (0x04D2), so a caller
// must not test it as a truth value. Unlike the names, this lookup needs the vendor: 0x04D2 under
// 0x16C1 gives -1.
TEST(BoardIds, EmulatedSerialInterfaces)
{
    struct row { int vid, pid, iface; };
    const row rows[] = {
        {0x16C0, 0x0482, 2}, {0x16C0, 0x0484, 2}, {0x16C0, 0x0485, 1}, {0x16C0, 0x0486, 1},
        {0x16C0, 0x0488, 1}, {0x16C0, 0x04D0, 1}, {0x16C0, 0x04D1, 1}, {0x16C0, 0x04D2, 0},
        {0x16C0, 0x04D3, 1}, {0x16C0, 0x04D4, 2},
        {0x16C0, 0x04D9, -1},  // named, but outside the product-id range
        {0x16C0, 0x0483, -1}, {0x16C0, 0x0476, -1}, {0x16C0, 0x0478, -1},
        {0x16C1, 0x04D2, -1},
    };
    for (const row& r : rows)
        EXPECT_EQ(emulated_serial_interface(r.vid, r.pid), r.iface) << std::hex << r.vid << ":" << r.pid;
}

TEST(BoardIds, BoardCodesFromReleaseNumbers)
{
    // The codes don't rise with the release number: 0x0273 gives 32 but 0x0274 gives 29, so no
    // arithmetic can replace the table. The neighbours of the table's ends, 0x0270 and 0x0281,
    // give 0, meaning no code.
    const int codes[][2] = {{0x0271, 27}, {0x0272, 28}, {0x0273, 32}, {0x0274, 29}, {0x0275, 33},
                            {0x0276, 31}, {0x0277, 34}, {0x0278, 35}, {0x0279, 36}, {0x0280, 37},
                            {0x0270, 0},  {0x0281, 0},  {0x0000, 0}};
    for (const auto& c : codes) EXPECT_EQ(board_code_from_bcd(0x16C0, 0x0483, c[0]), c[1]) << std::hex << c[0];
    // The range is wider than the product-id range, and needs the vendor.
    EXPECT_EQ(board_code_from_bcd(0x16C0, 0x04DF, 0x0280), 37);
    // With the case above, this fixes the accepted ends at 0x0474 and 0x04DF; the next two cases
    // step just outside them.
    EXPECT_EQ(board_code_from_bcd(0x16C0, 0x0474, 0x0280), 37);
    EXPECT_EQ(board_code_from_bcd(0x16C0, 0x04E0, 0x0280), 0);
    EXPECT_EQ(board_code_from_bcd(0x16C0, 0x0473, 0x0280), 0);
    EXPECT_EQ(board_code_from_bcd(0x16C1, 0x0483, 0x0280), 0);
}

TEST(BoardIds, BoardNames)
{
    // Entry 0 belongs to code 25, so code 37 reads entry 12. The list must keep one name for each
    // code of the loop below, or the index runs past its end.
    const char* names[] = {"Quibex Ash", "Quibex Birch", "Quibex Cedar", "Quibex Elm",
                           "Quibex Fir", "Quibex Hazel", "Quibex Larch", "Quibex Maple",
                           "Quibex Oak", "Quibex Pine", "Quibex Rowan", "Quibex Spruce",
                           "Quibex Willow"};
    for (int code = 25; code <= 37; ++code) EXPECT_EQ(std::string(board_name(code)), names[code - 25]);
    // Codes on either side of the range, and 0 for no code, get the bare family name instead of a
    // null pointer.
    for (int code : {0, 24, 38, -1}) EXPECT_EQ(std::string(board_name(code)), "Quibex");
}

// In the decimal rows a value ending in 0 loses that digit, so 123450 gives 12345. An eight-digit
// value ending otherwise is kept, as 12345678 is, while 12345 and 1234567 give 0, meaning no
// number. The bootloader's hexadecimal value is taken as it is: 1F2E is 4096 + 3840 + 32 + 14 =
// 7982, and one too large for 32 bits stays at the maximum instead of becoming 0.
TEST(BoardIds, SerialNumberValues)
{
    struct row { const char* text; int pid; uint32_t value; };
    const row rows[] = {
        {"12345", 0x0483, 0},          {"4294967295", 0x0483, 0},
        {"123450", 0x0483, 12345},     {"1234567", 0x0483, 0},
        {"12345678", 0x0483, 12345678}, {"12345670", 0x0483, 1234567},
        {"99999990", 0x0483, 9999999}, {"99999991", 0x0483, 99999991},
        {"ABCDEF", 0x0483, 0},         {"", 0x0483, 0},
        {"1234560", 0x0483, 123456},
        {" 1234560#x", 0x0483, 123456},   // white space skipped, digits up to a non-digit
        {"12345678901", 0x0483, 0},       // beyond 32 bits: the largest value, which is none
        {"99999999999999999999999", 0x0483, 0},
        // The bootloader's text is hexadecimal.
        {"1F2E", 0x0478, 7982},        {"12345", 0x0478, 74565},
        {"zz", 0x0478, 0},
        {"123456789ABCDEF", 0x0478, 0xFFFFFFFFu},
    };
    for (const row& r : rows) EXPECT_EQ(serial_number_value(r.text, 0x16C0, r.pid), r.value) << r.text;
    EXPECT_EQ(serial_number_value(nullptr, 0x16C0, 0x0483), 0u);
    // Another vendor's 0x0478 is no bootloader: decimal.
    EXPECT_EQ(serial_number_value("1F2E", 0x16C1, 0x0478), 0u);
}

}  // namespace
