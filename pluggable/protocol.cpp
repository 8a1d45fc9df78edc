// The command words and the answers of the pluggable protocols. Answers are single lines, so
// a client that reads a stream of JSON values and one that reads lines both see them whole.
#include "protocol.h"

#include "runtime/json_text.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

void command_verb(const char* line, char verb[COMMAND_VERB_MAX + 1], const char** rest)
{
    const char* p = line;
    while (*p == ' ' || *p == '\t') ++p;
    int n = 0;
    for (; *p && *p != ' ' && *p != '\t'; ++p)
        if (n < COMMAND_VERB_MAX) verb[n++] = (char)std::toupper((unsigned char)*p);
    verb[n] = 0;
    while (*p == ' ' || *p == '\t') ++p;
    *rest = p;
}

int hello_arguments(const char* rest, int* version)
{
    const char* p = rest;
    long v = 0;
    int digits = 0;
    for (; std::isdigit((unsigned char)*p); ++p) {
        if (++digits > 7) return 0;
        v = v * 10 + (*p - '0');
    }
    if (digits == 0 || v < 1 || v > 1000000) return 0;
    if (*p != ' ' && *p != '\t') return 0;
    while (*p == ' ' || *p == '\t') ++p;
    if (*p != '"') return 0;
    const char* close = p + 1;
    while (*close && *close != '"') ++close;
    if (*close != '"') return 0;
    for (++close; *close; ++close)
        if (*close != ' ' && *close != '\t') return 0;
    *version = (int)v;
    return 1;
}

std::string answer_ok(const char* event)
{
    return std::string("{\"eventType\":\"") + event + "\",\"message\":\"OK\"}";
}

std::string answer_error(const char* event, const std::string& message)
{
    return std::string("{\"eventType\":\"") + event + "\",\"error\":true,\"message\":\"" +
           json_escape(message.c_str()) + "\"}";
}

std::string answer_hello(void)
{
    return "{\"eventType\":\"hello\",\"protocolVersion\":" + std::to_string(PROTOCOL_VERSION) +
           ",\"message\":\"OK\"}";
}

std::string answer_unknown(const char* verb)
{
    // Only printable ASCII of the word is echoed: the answer stays valid UTF-8 whatever came.
    std::string word;
    for (const char* p = verb; *p; ++p) word += (*p > 0x20 && *p < 0x7F) ? *p : '?';
    return answer_error("command_error", "Command " + word + " not supported");
}

std::string answer_bad_line(void)
{
    return answer_error("command_error", "Command line too long or holding a zero byte");
}

void answer_write(const std::string& object)
{
    std::string line = object + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}
