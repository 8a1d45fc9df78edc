// The transcript is written by every link thread; one lock keeps its lines whole.
#include "transcript.h"

#include <chrono>
#include <cstdio>
#include <mutex>

static std::mutex transcript_mutex;
static FILE* transcript_file = nullptr;
// Set once at program start from a clock that does not jump, so the times in the lines are elapsed
// milliseconds, unaffected by wall clock changes.
static const std::chrono::steady_clock::time_point transcript_start = std::chrono::steady_clock::now();

int transcript_open(const std::string& path)
{
    // The file pointer stays null here, which makes transcript_raw drop each event.
    if (path.empty()) return 1;
    transcript_file = std::fopen(path.c_str(), "wb");
    return transcript_file != nullptr;
}

std::string transcript_escape(const std::string& bytes)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size());
    // Unsigned, so that 0xE9 compares as 233 and gives the digits E and 9; as a negative char it
    // would index outside hex.
    for (unsigned char c : bytes) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c < 0x20 || c >= 0x7F) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else out += (char)c;
    }
    return out;
}

void transcript_raw(int link, const char* kind, const std::string& fields)
{
    long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - transcript_start).count();
    std::lock_guard<std::mutex> hold(transcript_mutex);
    if (!transcript_file) return;
    std::fprintf(transcript_file, "%lld %d %s", ms, link, kind);
    if (!fields.empty()) {
        std::fputc(' ', transcript_file);
        // Written by length, so a zero byte in fields does not cut the line short.
        std::fwrite(fields.data(), 1, fields.size(), transcript_file);
    }
    std::fputc('\n', transcript_file);
    // Lines already written survive if the process is killed.
    std::fflush(transcript_file);
}

void transcript_event(int link, const char* kind, const std::string& text)
{
    // Escaping turns line breaks in the text into visible codes, which keeps an event on one line.
    transcript_raw(link, kind, transcript_escape(text));
}
