// pluggable/protocol.h - what the IDE's pluggable discovery and monitor share: the command
// word of a line, the HELLO command, and the one-line JSON answers on standard output.
#pragma once

#include <string>

enum {
    COMMAND_VERB_MAX = 16,        // characters of a command word kept
    PROTOCOL_VERSION = 1,         // the version both programs speak
};

// The first word of line, upper-cased (the commands are matched without regard to case),
// cut to COMMAND_VERB_MAX characters; *rest points past it and the blanks that follow.
void command_verb(const char* line, char verb[COMMAND_VERB_MAX + 1], const char** rest);

// The arguments of HELLO: a version number (1 ... 1000000) and a quoted user agent. 1 when
// they are well formed.
int hello_arguments(const char* rest, int* version);

// {"eventType":event,"message":"OK"} and {"eventType":event,"error":true,"message":message}.
std::string answer_ok(const char* event);
std::string answer_error(const char* event, const std::string& message);
// The hello answer.
std::string answer_hello(void);
// The answer to a line that is no command: the word quoted (escaped) in its message.
std::string answer_unknown(const char* verb);
// The answer to a line that was too long or held a zero byte.
std::string answer_bad_line(void);

// Writes one answer object and a line end to standard output in one write, then flushes.
void answer_write(const std::string& object);
