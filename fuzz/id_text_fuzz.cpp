// The registry's identifier texts: class GUID texts, "vid_"/"pid_"/"rev_" fields, a board's
// identity from its interface path and hardware id, and the location-information text.
//
// Input: one byte (field width, sizes), then a path text, a line feed, a hardware id text.
#include "check.h"

#include "runtime/run_log.h"
#include "usb/id_text.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<uint16_t> wide(const std::string& s)
{
    std::vector<uint16_t> w(s.begin(), s.end());
    // Where char is signed, a byte such as 0xE9 widens to 0xFFE9; the cast brings it back to
    // 0x00E9.
    for (uint16_t& u : w) u = (uint8_t)u;
    w.push_back(0);
    return w;
}

void check_guid(const std::string& text)
{
    std::vector<uint16_t> units = wide(text);
    platform_guid g;
    // The fill shows whether a failed conversion really zeroes its output: left untouched, the
    // 0xAA bytes would fail the comparison below.
    std::memset(&g, 0xAA, sizeof g);
    if (!string2guid(units.data(), &g)) {
        platform_guid zero{};
        CHECK(guid_equal(g, zero));
        return;
    }
    // A GUID read back from its own braced text is the same GUID.
    char braced[64];
    std::snprintf(braced, sizeof braced, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.data1, g.data2,
                  g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6],
                  g.data4[7]);
    platform_guid again{};
    CHECK(string2guid(wide(braced).data(), &again) && guid_equal(g, again));
    // A result that starts with a brace must be the GUID's own text, in upper case; any other
    // result passes as a name.
    const char* name = classguid_name(g);
    CHECK(name[0] != '{' || std::strcmp(name, braced) == 0);
}

// Ignores case and stops at the first mismatch, so a text that ends inside the key is not read
// past its zero.
bool key_at(const char* p, const char* key)
{
    for (; *key; ++p, ++key)
        if (std::tolower((unsigned char)*p) != std::tolower((unsigned char)*key)) return false;
    return true;
}

void check_hex_fields(const char* text, int n)
{
    int run = hex_run_length(text);
    CHECK(run >= 0 && (size_t)run <= std::strlen(text));
    uint32_t v = 0x5A5A5A5A;
    int ok = parse_hex_digits(text, &v, n);
    // Parsing succeeds exactly when at least n hex digits lead the text, so a width of 0 always
    // succeeds. stoul would throw on an empty string, hence n > 0 below.
    CHECK(ok == (run >= n));
    if (ok && n > 0 && n <= 8) CHECK(v == (uint32_t)std::stoul(std::string(text, (size_t)n), nullptr, 16));
    if (!ok) CHECK(v == 0x5A5A5A5A);
    for (const char* key : {"vid_", "pid_", "rev_", "&mi_"}) {
        // Starts non-null so that a miss has to set it to null itself.
        const char* after = text;
        uint32_t value = 0;
        if (find_hex_field(text, key, &value, n, &after)) {
            // The field is where "after" says, with its key before it.
            CHECK(after >= text + 4 + n && after <= text + std::strlen(text));
            CHECK(key_at(after - n - 4, key));
            uint32_t digits = 0;
            CHECK(parse_hex_digits(after - n, &digits, n) && digits == value);
        } else {
            CHECK(after == nullptr);
        }
    }
}

void check_identity(const std::string& path, const std::string& hwid, size_t serial_size)
{
    uint32_t pid = 0, rev = 0;
    // One byte more than the callee is told of, kept zero: it reveals an overrun and stops strlen
    // when the 'S' filling was never terminated, which then gives n == serial_size and fails.
    std::vector<char> serial(serial_size + 1, 'S');
    serial[serial_size] = 0;
    if (!board_identity_from_ids(path.c_str(), hwid.c_str(), &pid, &rev, serial.data(), serial_size)) return;
    CHECK(pid <= 0xFFFF && rev <= 0xFFFF);
    size_t n = std::strlen(serial.data());
    CHECK(n < serial_size && serial[serial_size] == 0);
    CHECK(hex_run_length(serial.data()) == (int)n);
    uint32_t vid = 0, hw_pid = 0;
    CHECK(find_hex_field(hwid.c_str(), "vid_", &vid, 4, nullptr) && vid == 0x16C0);
    CHECK(find_hex_field(hwid.c_str(), "pid_", &hw_pid, 4, nullptr) && hw_pid == pid);
}

void check_location_info(const std::string& text, size_t size, int read)
{
    std::vector<char> info(size, 0);
    // A text of size bytes or more fills the buffer without a zero, so location_info_text must
    // terminate it itself.
    std::memcpy(info.data(), text.data(), text.size() < size ? text.size() : size);
    location_info_text(info.data(), size, read);
    size_t n = strnlen(info.data(), size);
    CHECK(n < size);
    CHECK(std::strchr(info.data(), ' ') == nullptr);
    if (!read) CHECK(std::strcmp(info.data(), "USB_Device") == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    unsigned pick = data[0];
    std::string rest((const char*)data + 1, size - 1);
    size_t lf = rest.find('\n');
    // c_str() cuts at the first zero byte. Without a line feed the whole rest is the path and the
    // hardware id is empty.
    std::string path = rest.substr(0, lf).c_str();
    std::string hwid = lf == std::string::npos ? "" : std::string(rest.substr(lf + 1).c_str());
    check_guid(rest.c_str());
    check_guid(path);
    check_hex_fields(path.c_str(), (int)(pick % 9));
    check_hex_fields(hwid.c_str(), 4);
    check_identity(path, hwid, 1 + pick % 64);
    // "USB_Device" and its zero take 11 bytes, the smallest size given. For example, pick 75 gives
    // width 3, serial size 12, info size 86 and read 1.
    check_location_info(rest.c_str(), 11 + pick % 200, pick & 1);
    // Emptied under its lock after each input, so log entries do not pile up from run to run.
    log_lock();
    log_clear_locked();
    log_unlock();
    return 0;
}
