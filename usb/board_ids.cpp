// The identity tables of the boards: product ids, release numbers and serial-number texts.
#include "board_ids.h"

#include <cstdlib>

int is_quibex_usb_id(int vid, int pid)
{
    return vid == QUIBEX_VID && pid >= QUIBEX_PID_FIRST && pid <= QUIBEX_PID_LAST;
}

namespace {

struct type_row {
    int pid;
    int ver;  // -1: any release number
    const char* name;
};

// First matching row wins, so a row with a release number precedes the "any" row of its pid.
constexpr type_row type_rows[] = {
    {0x0476, -1, "Everything"},
    {0x0478, -1, "Bootloader"},
    {0x0482, -1, "Keyboard+Mouse+Joystick"},
    {0x0483, -1, "Serial"},
    {0x0485, 0x0212, "MIDIx16"},
    {0x0485, 0x0211, "MIDIx4"},
    {0x0485, -1, "MIDI"},
    {0x0486, -1, "RawHID"},
    {0x0487, -1, "Serial+Keyboard+Mouse+Joystick"},
    {0x0488, -1, "FlightSim"},
    {0x0489, 0x0212, "Serial+MIDIx16"},
    {0x0489, 0x0211, "Serial+MIDIx4"},
    {0x0489, -1, "Serial+MIDI"},
    {0x048A, 0x0212, "Serial+MIDIx16+Audio"},
    {0x048A, -1, "Serial+MIDI+Audio"},
    {0x04D0, -1, "Keyboard"},
    {0x04D1, -1, "MTPDisk"},
    {0x04D2, -1, "Audio"},
    {0x04D3, -1, "Keyboard+TouchScreen"},
    {0x04D4, -1, "Keyboard+Mouse+TouchScreen"},
    {0x04D9, -1, "FlightSim+Joystick"},
};

struct pair_row {
    int key;
    int value;
};

constexpr pair_row emulated_serial_rows[] = {
    {0x0482, 2}, {0x0484, 2}, {0x0485, 1}, {0x0486, 1}, {0x0488, 1},
    {0x04D0, 1}, {0x04D1, 1}, {0x04D2, 0}, {0x04D3, 1}, {0x04D4, 2},
};

constexpr pair_row board_code_rows[] = {
    {0x0271, 27}, {0x0272, 28}, {0x0273, 32}, {0x0274, 29}, {0x0275, 33},
    {0x0276, 31}, {0x0277, 34}, {0x0278, 35}, {0x0279, 36}, {0x0280, 37},
};

// Indexed by board code - 25.
constexpr const char* board_names[] = {
    "Quibex Ash",   "Quibex Birch", "Quibex Cedar", "Quibex Elm",   "Quibex Fir",
    "Quibex Hazel", "Quibex Larch", "Quibex Maple", "Quibex Oak",   "Quibex Pine",
    "Quibex Rowan", "Quibex Spruce", "Quibex Willow",
};

}  // namespace

const char* usb_type_name(int /*vid*/, int pid, int ver)
{
    for (const type_row& r : type_rows)
        if (r.pid == pid && (r.ver < 0 || r.ver == ver)) return r.name;
    return "Unknown";
}

int emulated_serial_interface(int vid, int pid)
{
    if (!is_quibex_usb_id(vid, pid)) return -1;
    for (const pair_row& r : emulated_serial_rows)
        if (r.key == pid) return r.value;
    return -1;
}

int board_code_from_bcd(int vid, int pid, int ver)
{
    // Wider than the product-id range of is_quibex_usb_id.
    if (vid != QUIBEX_VID || pid < 0x0474 || pid > 0x04DF) return 0;
    for (const pair_row& r : board_code_rows)
        if (r.key == ver) return r.value;
    return 0;
}

const char* board_name(int code)
{
    if (code < 25 || code > 37) return "Quibex";
    return board_names[code - 25];
}

// Reads one number as sscanf would (white space skipped, digits up to the first non-digit),
// 0 when there is none. A number too large for 32 bits reads as the largest value, so an overlong
// serial text means the same in both builds instead of wrapping differently.
static int read_number(const char* text, int base, uint32_t* out)
{
    char* end = nullptr;
    unsigned long long v = std::strtoull(text, &end, base);
    if (end == text) return 0;
    *out = v > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)v;
    return 1;
}

uint32_t serial_number_value(const char* text, int vid, int pid)
{
    if (!text || !*text) return 0;
    uint32_t n;
    if (vid == QUIBEX_VID && pid == BOOTLOADER_PID) return read_number(text, 16, &n) ? n : 0;
    if (!read_number(text, 10, &n)) return 0;
    if (n == 12345 || n == 4294967295u) return 0;
    if (n > 99999990u) return n;
    if (n % 10 == 0) return n / 10;
    if (n >= 10000000u) return n;
    return 0;
}
