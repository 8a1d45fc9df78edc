// A client of the pluggable protocols, written from their description: command lines to the
// program's standard input, and its standard output read as a stream of JSON values, every
// value parsed strictly, in the order they came.
#pragma once

#include "tests/serialmon/monitor_child.h"
#include "tests/support/json_reader.h"

#include <string>
#include <vector>

class protocol_client {
public:
    bool start(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& err_path);
    // Sends one line (a line feed is added).
    bool send(const std::string& line) { return child.send(line + "\n"); }
    // The next value not yet taken, waiting up to timeout_ms; false when none came.
    bool next(json_value* v, int timeout_ms = 10000);
    // send() and the next value (a value with eventType "none" when none came).
    json_value ask(const std::string& line, int timeout_ms = 10000);
    // Every value so far, taken or not; the stream must parse whole.
    std::vector<json_value> values();
    // No value beyond those taken comes within ms.
    bool quiet_for(int ms);
    monitor_child child;

private:
    size_t taken_ = 0;
};

// The eventType of a value, and whether it says error true.
std::string event_of(const json_value& v);
bool is_error(const json_value& v);
