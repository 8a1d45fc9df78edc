// A strict JSON reader for tests that read a program's standard output as the IDE does: a
// stream of documents, each parsed as RFC 8259 requires (no trailing commas, escapes checked,
// raw control characters refused).
#pragma once

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

struct json_value {
    enum kind_t { null_v, bool_v, number_v, string_v, array_v, object_v } kind = null_v;
    bool boolean = false;
    double number = 0;
    std::string text;                                        // string_v: decoded (UTF-8)
    std::vector<json_value> items;                           // array_v
    std::vector<std::pair<std::string, json_value>> members; // object_v, in document order

    // The member of an object by key, or null.
    const json_value* get(const std::string& key) const;
    // The string at a path of keys ("port", "address"); "" when missing or not a string.
    std::string str(std::initializer_list<const char*> path) const;
};

// Parses every document of a stream (documents separated by white space). On failure returns
// false and says where in error; docs holds the documents before the bad one.
bool json_parse_stream(const std::string& text, std::vector<json_value>* docs, std::string* error);
