// Reading the stand-in Loader's transcript (sim/loader/README.md gives the line format), so
// that every end-to-end test looks at the Loader's side the same way.
#pragma once

#include <string>
#include <vector>

struct loader_event {
    long long ms = 0;  // since the stand-in started
    int link = 0;      // 0: not about a link
    std::string kind;  // start, listen, open, greet, cmd, reply, withheld, status, log, bad-log, note, close, ...
    std::string text;  // unescaped; for "log" the record's text
    // "log" and positioned "bad-log" events: record index in its batch (from 1) and batch size.
    int index = 0, count = 0;
    // "log" events only.
    int tool = 0;
    unsigned sec = 0, usec = 0;
};

// Complete lines only: a line still being written (no line feed yet) is left out.
std::vector<loader_event> loader_transcript_parse(const std::string& content);
std::vector<loader_event> loader_transcript_read(const std::string& path);

// The events of one kind, of one link (or of all links when link is -1), in order.
std::vector<loader_event> loader_events(const std::vector<loader_event>& all, const std::string& kind,
                                        int link = -1);

// The texts of those events.
std::vector<std::string> loader_texts(const std::vector<loader_event>& all, const std::string& kind,
                                      int link = -1);

// The lines of a "status" event, "EOT" included.
std::vector<std::string> loader_status_lines(const loader_event& status);

// Undoes the transcript's escapes (\\ \n \r \t \xHH).
std::string loader_unescape(const std::string& text);
