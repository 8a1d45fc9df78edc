// Inside the simulated PC's host: small text and table helpers of the world.
#pragma once

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace simpc {

// Stateless helpers for building texts, reading command words and looking up board numbers. They
// report a miss through the return value (false, 0 or -1) and do not throw for it.
enum { CR_NO_SUCH_VALUE = 37, CR_REMOVE_VETOED = 23 };

inline std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
inline std::string fmt(const char* f, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, f);
    // A result longer than 1023 characters is cut there, so texts of unbounded length are better
    // appended by the caller.
    std::vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

inline unsigned hash_of(const std::string& s)
{
    unsigned h = 2166136261u;
    for (unsigned char c : s) h = (h ^ c) * 16777619u;
    // FNV-1a, cut to 28 bits, so it prints as at most seven hex digits.
    return h & 0x0fffffff;
}

inline std::string lower(std::string s)
{
    for (char& c : s) c = (char)std::tolower((unsigned char)c);
    return s;
}

inline bool parse_num(const std::string& s, long long* out)
{
    if (s.empty()) return false;
    char* end = nullptr;
    // Base 0 takes "16", "0x10" and "020" alike as 16. Trailing text is refused and leaves *out
    // untouched; a number out of range is clamped and accepted.
    long long v = std::strtoll(s.c_str(), &end, 0);
    if (*end) return false;
    *out = v;
    return true;
}

// key=value arguments.
inline std::map<std::string, std::string> options(const std::vector<std::string>& args, size_t from)
{
    std::map<std::string, std::string> o;
    for (size_t i = from; i < args.size(); i++) {
        size_t eq = args[i].find('=');
        // A bare word counts as "1". Only the first "=" splits, so "a=b=c" gives a the value
        // "b=c", and a repeated key keeps its last value.
        if (eq == std::string::npos) o[args[i]] = "1";
        else o[args[i].substr(0, eq)] = args[i].substr(eq + 1);
    }
    return o;
}

inline int emulated_interface(unsigned pid)
{
    switch (pid) {
    case 0x0482: case 0x0484: case 0x04D4: return 2;
    case 0x0485: case 0x0486: case 0x0488: case 0x04D0: case 0x04D1: case 0x04D3: return 1;
    case 0x04D2: return 0;
    default: return -1;
    }
}

inline int code_from_ver(unsigned ver)
{
    static const unsigned table[][2] = {{0x0271, 27}, {0x0272, 28}, {0x0273, 32}, {0x0274, 29},
                                        {0x0275, 33}, {0x0276, 31}, {0x0277, 34}, {0x0278, 35},
                                        {0x0279, 36}, {0x0280, 37}};
    for (auto& r : table)
        if (r[0] == ver) return (int)r[1];
    return 0;
}

inline std::string com_short_name(const std::string& name)
{
    std::string n = name;
    for (char& c : n)
        if (c == '/') c = '\\';
    // Slashes were turned first, so "//./com3" also loses its device prefix here and ends as
    // "COM3".
    if (n.rfind("\\\\.\\", 0) == 0) n = n.substr(4);
    for (char& c : n) c = (char)std::toupper((unsigned char)c);
    return n;
}

} // namespace simpc
