// Identifier texts of the device tree: GUIDs, hex fields, class names.
#include "id_text.h"

#include "board_ids.h"
#include "runtime/run_log.h"

#include <cctype>
#include <cstdio>
#include <cstring>

// Turns the identifier texts of the device tree into numbers and GUIDs, and GUIDs back into names.
// Everything that parses rests on hex_value: hex_run_length and parse_hex_digits loop over it,
// string2guid and find_hex_field build on those, and board_identity_from_ids combines two texts
// with them. The GUID and field parsers report failure by returning 0. The static text in
// classguid_name is the only changing data kept between calls.
const platform_guid GUID_CLASS_USB = {0x36FC9E60, 0xC465, 0x11CF, {0x80, 0x56, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
const platform_guid GUID_IFACE_USB_DEVICE = {0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};
const platform_guid GUID_CLASS_PORTS = {0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
const platform_guid GUID_CLASS_SYSTEM = {0x4D36E97D, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
const platform_guid GUID_CLASS_COMPUTER = {0x4D36E966, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

namespace {

constexpr platform_guid setup_class(uint32_t d1) { return {d1, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}}; }

struct class_row {
    platform_guid guid;
    const char* name;
};

// Searched from the top by classguid_name. The Ports, System and Computer rows repeat the values
// of the constants above, so a change to one needs the same change in the other.
const class_row class_rows[] = {
    {GUID_CLASS_USB, "USB"},
    {GUID_IFACE_USB_DEVICE, "USB_DEVICE"},
    {{0x745A17A0, 0x74D3, 0x11D0, {0xB6, 0xFE, 0x00, 0xA0, 0xC9, 0x0F, 0x57, 0xDA}}, "HID"},
    {setup_class(0x4D36E978), "Ports"},
    {setup_class(0x4D36E970), "MTD"},
    {setup_class(0x4D36E96F), "Mouse"},
    {setup_class(0x4D36E96C), "Media"},
    {setup_class(0x4D36E96B), "Keyboard"},
    {setup_class(0x4D36E97D), "System"},
    {setup_class(0x4D36E966), "Computer"},
};

// The terminating zero yields -1 like any other non-digit, which is what stops the callers' loops
// at the end of a text.
int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// For digits that were checked beforehand: the result of the parse is dropped, so a bad digit
// would give 0 and no error.
uint32_t hex_at(const char* p, int n)
{
    uint32_t v = 0;
    parse_hex_digits(p, &v, n);
    return v;
}

}  // namespace

int guid_equal(const platform_guid& a, const platform_guid& b)
{
    return a.data1 == b.data1 && a.data2 == b.data2 && a.data3 == b.data3 &&
           std::memcmp(a.data4, b.data4, 8) == 0;
}

int hex_run_length(const char* text)
{
    int n = 0;
    while (hex_value(text[n]) >= 0) ++n;
    return n;
}

// Each digit shifts the value by four bits: "04D7" passes through 0, 4 and 0x4D to 0x4D7. With n
// above 8 the leading digits would be shifted out of the 32 bits.
int parse_hex_digits(const char* text, uint32_t* value, int n)
{
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
        int d = hex_value(text[i]);  // the terminator is no digit, so a short text stops here
        if (d < 0) return 0;
        v = (v << 4) | (uint32_t)d;
    }
    *value = v;
    return 1;
}

// Tries every position, so a key without enough digits behind it does not end the search:
// "pid_zz&pid_0478" with n = 4 gives 0x478. Digits beyond the nth are not looked at, and after
// points right behind the nth.
int find_hex_field(const char* text, const char* key, uint32_t* value, int n, const char** after)
{
    size_t klen = std::strlen(key);
    for (const char* p = text; *p; ++p) {
        size_t i = 0;
        while (i < klen && p[i] &&
               std::tolower((unsigned char)p[i]) == std::tolower((unsigned char)key[i]))
            ++i;
        if (i < klen) continue;
        uint32_t v;
        if (parse_hex_digits(p + klen, &v, n)) {
            *value = v;
            if (after) *after = p + klen + n;
            return 1;
        }
    }
    if (after) *after = nullptr;
    return 0;
}

int string2guid(const uint16_t* text, platform_guid* out)
{
    char buf[512] = {};
    int len = 0;
    while (len < 511 && text[len]) {
        // Keeps the low byte of each unit, which is enough for the ASCII characters of a GUID.
        buf[len] = (char)(text[len] & 0xFF);
        ++len;
    }
    buf[len] = 0;
    const char* p = buf;
    while (*p == ' ' || *p == '{') ++p;
    // Any non-digit separates the groups, but a text that ends inside a separator is not
    // read past its end.
    static const int starts[] = {0, 9, 14, 19, 24};
    // Each start is the previous start plus the previous length plus one separator: 0 + 8 + 1 = 9,
    // then 9 + 4 + 1 = 14.
    static const int lengths[] = {8, 4, 4, 4, 12};
    for (int i = 0; i < 5; ++i) {
        // The order matters: the separator is tested before the group behind it is read. The run
        // must match the length exactly, so a ninth digit in the first group is rejected, while a
        // closing brace simply ends the last run.
        if ((i > 0 && p[starts[i] - 1] == 0) || hex_run_length(p + starts[i]) != lengths[i]) {
            log_echo("string2guid: unknown format\n");
            std::memset(out, 0, sizeof *out);
            return 0;
        }
    }
    out->data1 = hex_at(p, 8);
    out->data2 = (uint16_t)hex_at(p + 9, 4);
    out->data3 = (uint16_t)hex_at(p + 14, 4);
    uint32_t d = hex_at(p + 19, 4);
    out->data4[0] = (uint8_t)(d >> 8);
    out->data4[1] = (uint8_t)d;
    // Twelve digits do not fit in 32 bits, so they are read as two halves of three bytes.
    // "444553540000" gives hi 0x444553, stored as 44 45 53, and lo 0x540000, stored as 54 00 00.
    uint32_t hi = hex_at(p + 24, 6), lo = hex_at(p + 30, 6);
    for (int i = 0; i < 3; ++i) {
        out->data4[2 + i] = (uint8_t)(hi >> (16 - 8 * i));
        out->data4[5 + i] = (uint8_t)(lo >> (16 - 8 * i));
    }
    return 1;
}

const char* classguid_name(const platform_guid& g)
{
    for (const class_row& r : class_rows)
        if (guid_equal(r.guid, g)) return r.name;
    static char text[512];
    std::snprintf(text, sizeof text, "{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  (unsigned long)g.data1, g.data2, g.data3, g.data4[0], g.data4[1], g.data4[2],
                  g.data4[3], g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
    return text;
}

// The serial text after "#" that follows the product id: kept only when it is all hex digits.
static void serial_text(const char* after_pid, char* serial, size_t size)
{
    serial[0] = 0;
    if (*after_pid != '#') return;
    const char* start = after_pid + 1;
    const char* end = std::strchr(start, '#');
    size_t n = end ? (size_t)(end - start) : std::strlen(start);
    // The digit run stops at "#", so a run shorter than n means some other character lies inside
    // the serial, which then stays empty.
    if ((size_t)hex_run_length(start) < n) return;
    if (n > size - 1) n = size - 1;
    std::memcpy(serial, start, n);
    serial[n] = 0;
}

// The path is read first because the hardware id is compared with its product. pid and serial may
// therefore already be written when a later test returns 0, so they count only when the result is
// 1.
int board_identity_from_ids(const char* path, const char* hwid, uint32_t* pid, uint32_t* rev,
                            char* serial, size_t serial_size)
{
    const char* after_pid = nullptr;
    if (!find_hex_field(path, "pid_", pid, 4, &after_pid)) return 0;
    serial_text(after_pid, serial, serial_size);
    uint32_t hw_vid = 0, hw_pid = 0;
    if (!find_hex_field(hwid, "vid_", &hw_vid, 4, nullptr) || hw_vid != QUIBEX_VID) return 0;
    if (!find_hex_field(hwid, "pid_", &hw_pid, 4, nullptr) || hw_pid != *pid) return 0;
    return find_hex_field(hwid, "rev_", rev, 4, nullptr);
}

void location_info_text(char* info, size_t size, int read)
{
    if (read) {
        info[size - 1] = 0;
        for (char* c = info; *c; ++c)
            if (*c == ' ') *c = '_';
    } else {
        // Needs room for 11 bytes, the terminator included.
        std::strcpy(info, "USB_Device");
    }
}
