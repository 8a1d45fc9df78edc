/*
 * Turns transcript text into loader_event records and picks among them. The parser cuts
 * space-separated fields off the left of each line, and what remains is unescaped as the event's
 * text. The file is read whole on each call, so a caller can poll one that is still growing.
 */
#include "loader_transcript.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

// A lone backslash at the very end is kept, and an unknown escape gives its second character,
// which is also how a doubled backslash becomes one. For \x41, strtol reads 41 as hex and gives A.
std::string loader_unescape(const std::string& t)
{
    std::string out;
    for (size_t i = 0; i < t.size(); ++i) {
        if (t[i] != '\\' || i + 1 >= t.size()) {
            out += t[i];
            continue;
        }
        char c = t[++i];
        if (c == 'n') out += '\n';
        else if (c == 'r') out += '\r';
        else if (c == 't') out += '\t';
        else if (c == 'x' && i + 2 < t.size()) {
            out += (char)std::strtol(t.substr(i + 1, 2).c_str(), nullptr, 16);
            i += 2;
        } else out += c;
    }
    return out;
}

// Splits off the next space-separated field of rest.
static std::string field(std::string& rest)
{
    size_t sp = rest.find(' ');
    std::string f = rest.substr(0, sp);
    // Without a space the whole rest was the field; later calls then give empty strings, which the
    // number conversions turn into 0.
    rest = sp == std::string::npos ? "" : rest.substr(sp + 1);
    return f;
}

// "2/5" sets index 2 and count 5; text that does not start with a number leaves both as they were.
static void position(const std::string& f, loader_event& e)
{
    std::sscanf(f.c_str(), "%d/%d", &e.index, &e.count);
}

std::vector<loader_event> loader_transcript_parse(const std::string& content)
{
    std::vector<loader_event> events;
    size_t pos = 0, lf;
    while ((lf = content.find('\n', pos)) != std::string::npos) {
        std::string rest = content.substr(pos, lf - pos);
        pos = lf + 1;
        loader_event e;
        e.ms = std::atoll(field(rest).c_str());
        e.link = std::atoi(field(rest).c_str());
        e.kind = field(rest);
        if (e.kind == "log") {
            position(field(rest), e);
            e.tool = std::atoi(field(rest).c_str());
            e.sec = (unsigned)std::strtoul(field(rest).c_str(), nullptr, 10);
            e.usec = (unsigned)std::strtoul(field(rest).c_str(), nullptr, 10);
        } else if (e.kind == "bad-log" && rest.find('/') < rest.find(' ')) {
            // Only a copy is cut, so the event's text keeps the position: "3/8 abc" sets 3 and 8
            // and stays whole.
            std::string copy = rest;
            position(field(copy), e);
        }
        e.text = loader_unescape(rest);
        events.push_back(e);
    }
    return events;
}

// A file that cannot be opened reads as empty and gives no events.
std::vector<loader_event> loader_transcript_read(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return loader_transcript_parse(all.str());
}

std::vector<loader_event> loader_events(const std::vector<loader_event>& all, const std::string& kind, int link)
{
    std::vector<loader_event> out;
    for (const loader_event& e : all)
        if (e.kind == kind && (link < 0 || e.link == link)) out.push_back(e);
    return out;
}

std::vector<std::string> loader_texts(const std::vector<loader_event>& all, const std::string& kind, int link)
{
    std::vector<std::string> out;
    for (const loader_event& e : loader_events(all, kind, link)) out.push_back(e.text);
    return out;
}

// Text after the last line feed is left out.
std::vector<std::string> loader_status_lines(const loader_event& status)
{
    std::vector<std::string> lines;
    size_t pos = 0, lf;
    while ((lf = status.text.find('\n', pos)) != std::string::npos) {
        lines.push_back(status.text.substr(pos, lf - pos));
        pos = lf + 1;
    }
    return lines;
}
