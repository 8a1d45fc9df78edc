// sim/loader/transcript.h - the stand-in Loader's transcript: one line per event, flushed at once.
#pragma once

#include <string>

// Opens (truncates) the transcript file; with an empty path events go nowhere. 1 on success.
int transcript_open(const std::string& path);

// Writes "<ms> <link> <kind>" and, when text is not empty, a space and the text escaped.
void transcript_event(int link, const char* kind, const std::string& text = "");

// Like transcript_event, but fields is written as it stands (already escaped or plain numbers).
void transcript_raw(int link, const char* kind, const std::string& fields);

// Backslash, control bytes and bytes from 0x7F up as \\ \n \r \t \xHH; the rest as it is.
std::string transcript_escape(const std::string& bytes);
