// runtime/json_text.h - texts inside the JSON that the programs write.
#pragma once

#include <string>

// A text as the inside of a JSON string: quote, backslash and control characters escaped,
// every other byte as it stands.
std::string json_escape(const char* text);
