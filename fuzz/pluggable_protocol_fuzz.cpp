// The command lines of the IDE's pluggable protocols: the command word, HELLO's arguments,
// OPEN's listener address, and the JSON answers that echo what came, read back as JSON.
//
// Input: one command line.
#include "check.h"

#include "monitor/monitor.h"
#include "pluggable/protocol.h"
#include "runtime/json_text.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The inside of a JSON string, decoded; false when it is not one (a raw control character,
// quote or backslash, or a bad escape). Only the escapes json_escape may write are known.
bool json_string_inside(const std::string& s, std::string* out)
{
    out->clear();
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = (unsigned char)s[i];
        if (c < 0x20 || c == '"') return false;
        if (c != '\\') {
            *out += (char)c;
            continue;
        }
        if (++i >= s.size()) return false;
        switch (s[i]) {
        case '"': *out += '"'; break;
        case '\\': *out += '\\'; break;
        case '/': *out += '/'; break;
        case 'b': *out += '\b'; break;
        case 'f': *out += '\f'; break;
        case 'n': *out += '\n'; break;
        case 'r': *out += '\r'; break;
        case 't': *out += '\t'; break;
        case 'u': {
            if (i + 4 >= s.size()) return false;
            unsigned v = (unsigned)std::strtoul(s.substr(i + 1, 4).c_str(), nullptr, 16);
            for (int k = 1; k <= 4; ++k)
                if (!std::isxdigit((unsigned char)s[i + k])) return false;
            if (v >= 0x20 && v != 0x7F) return false;  // only control characters need it
            *out += (char)v;
            i += 4;
            break;
        }
        default: return false;
        }
    }
    return true;
}

// An error answer is one JSON object on one line, its message as given.
void check_error_answer(const std::string& answer, const std::string& message)
{
    const std::string head = "{\"eventType\":\"command_error\",\"error\":true,\"message\":\"";
    CHECK(answer.compare(0, head.size(), head) == 0);
    CHECK(answer.size() >= head.size() + 2 && answer.compare(answer.size() - 2, 2, "\"}") == 0);
    std::string inside = answer.substr(head.size(), answer.size() - head.size() - 2), decoded;
    CHECK(json_string_inside(inside, &decoded) && decoded == message);
    CHECK(answer.find('\n') == std::string::npos);
}

int reference_port(const std::string& text)
{
    const std::string host = "127.0.0.1:";
    if (text.compare(0, host.size(), host) != 0) return 0;
    std::string digits = text.substr(host.size());
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return 0;
    int port = std::atoi(digits.c_str());
    return port >= 1 && port <= 65535 ? port : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string raw((const char*)data, size);
    std::string line = raw.c_str();  // a command line holds no zero byte

    char verb[COMMAND_VERB_MAX + 1];
    const char* rest = nullptr;
    command_verb(line.c_str(), verb, &rest);
    CHECK(std::strlen(verb) <= COMMAND_VERB_MAX);
    CHECK(rest >= line.c_str() && rest <= line.c_str() + line.size() && *rest != ' ' && *rest != '\t');
    for (const char* p = verb; *p; ++p) CHECK(*p != ' ' && *p != '\t' && !std::islower((unsigned char)*p));

    int version = -1;
    if (hello_arguments(rest, &version)) {
        CHECK(version >= 1 && version <= 1000000);
        CHECK(std::strtol(rest, nullptr, 10) == version);
    } else {
        CHECK(version == -1);
    }

    CHECK(parse_listener_address(line.c_str(), (int)line.size()) == reference_port(line));

    std::string decoded;
    CHECK(json_string_inside(json_escape(raw.c_str()), &decoded) && decoded == line);
    check_error_answer(answer_error("command_error", line), line);
    std::string unknown = answer_unknown(verb);
    for (unsigned char c : unknown) CHECK(c >= 0x20 && c < 0x7F);
    return 0;
}
