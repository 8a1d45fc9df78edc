/*
 * Parses transcript text into entries and selects entries by their fields. Each line is cut at
 * white space first and its values are unescaped after that, so an escaped space stays inside its
 * value.
 */
#include "simpc_transcript.h"

#include <sstream>

std::string transcript_entry::get(const std::string& key) const
{
    auto it = fields.find(key);
    return it == fields.end() ? std::string() : it->second;
}

static int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "%41" gives 4 * 16 + 1 = 65, an A. A % without two hex digits after it is kept as it is.
static std::string unescape(const std::string& v)
{
    // This marks an empty value; the loop below would make a zero byte and a % of it.
    if (v == "%00%") return "";
    std::string out;
    for (size_t i = 0; i < v.size(); i++) {
        if (v[i] == '%' && i + 2 < v.size() && hex_digit(v[i + 1]) >= 0 && hex_digit(v[i + 2]) >= 0) {
            out += (char)(hex_digit(v[i + 1]) * 16 + hex_digit(v[i + 2]));
            i += 2;
        } else {
            out += v[i];
        }
    }
    return out;
}

std::vector<transcript_entry> parse_simpc_transcript(const std::string& text)
{
    std::vector<transcript_entry> out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty()) continue;
        transcript_entry e;
        e.line = line;
        std::istringstream words(line);
        std::string w;
        while (words >> w) {
            size_t eq = w.find('=');
            // A repeated key keeps its last value, and a word without = is found only in line.
            if (eq != std::string::npos) e.fields[w.substr(0, eq)] = unescape(w.substr(eq + 1));
        }
        out.push_back(e);
    }
    return out;
}

std::vector<transcript_entry> transcript_select(const std::vector<transcript_entry>& all,
                                                const std::map<std::string, std::string>& match)
{
    std::vector<transcript_entry> out;
    for (const transcript_entry& e : all) {
        bool ok = true;
        // A missing key reads as empty, so asking for an empty value also matches entries without
        // that key.
        for (const auto& kv : match) ok = ok && e.get(kv.first) == kv.second;
        if (ok) out.push_back(e);
    }
    return out;
}
