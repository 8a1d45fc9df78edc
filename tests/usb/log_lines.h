// The run log's lines as a list, for tests that check what a registry operation logged.
#pragma once

#include "runtime/run_log.h"

#include <algorithm>
#include <string>
#include <vector>

inline std::vector<std::string> log_lines()
{
    std::vector<std::string> lines;
    for (int i = 0; i < log_count; ++i) lines.emplace_back(log_entries[i].text);
    return lines;
}

inline int log_count_of(const std::string& line)
{
    std::vector<std::string> lines = log_lines();
    return (int)std::count(lines.begin(), lines.end(), line);
}

// The lines that start with prefix, in order.
inline std::vector<std::string> log_lines_starting(const std::string& prefix)
{
    std::vector<std::string> out;
    for (const std::string& l : log_lines())
        if (l.compare(0, prefix.size(), prefix) == 0) out.push_back(l);
    return out;
}
