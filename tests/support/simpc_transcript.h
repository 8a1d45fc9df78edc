// Reading the simulated PC's device transcript: one line per effect a program had on a
// device ("t=12 what=open at=3 name=COM3 share=0 flags=0x60000000 result=ok"), words of
// key=value with "%XX" escapes in the values.
#pragma once

#include <map>
#include <string>
#include <vector>

struct transcript_entry {
    std::string line;
    std::map<std::string, std::string> fields;
    std::string get(const std::string& key) const;
    std::string what() const { return get("what"); }
};

std::vector<transcript_entry> parse_simpc_transcript(const std::string& text);
// The entries whose fields hold every given key=value.
std::vector<transcript_entry> transcript_select(const std::vector<transcript_entry>& all,
                                                const std::map<std::string, std::string>& match);
