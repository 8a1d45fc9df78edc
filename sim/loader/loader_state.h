// sim/loader/loader_state.h - what the stand-in Loader holds between commands, shared by all
// links: greeting, automatic mode, the loaded directory and file, and the scripted misbehaviour.
#pragma once

#include <mutex>
#include <string>
#include <vector>

enum rule_kind {
    RULE_DELAY,     // wait before answering (number: ms); the command is answered as usual
    RULE_REPLY,     // answer text instead; the command is not carried out
    RULE_SILENT,    // carry the command out, but send no answer
    RULE_CLOSE,     // close the link instead of carrying the command out
    RULE_DROP_LOG,  // close the link after number records of a log batch
};

// Applies to commands that begin with prefix, for the next uses_left of them (-1: all).
struct command_rule {
    std::string prefix;
    rule_kind kind;
    std::string text;
    long number;
    long uses_left;
};

// What the rules make of one command: the delays of every matching delay rule add up; the
// first matching rule of another kind decides the rest (kind stays RULE_DELAY when none).
struct rule_outcome {
    long delay_ms = 0;
    rule_kind kind = RULE_DELAY;
    std::string text;
    long number = 0;
};

// Faults of the status block, for the next queries_left queries (-1: all).
struct status_faults {
    std::vector<std::string> omit;   // keys left out
    std::vector<std::string> extra;  // lines added after the keys, before "EOT"
    std::vector<std::string> order;  // keys sent first, in this order; the rest follow
    long line_delay_ms = 0;          // pause before each line after the first
    long queries_left = -1;
};

struct loader_state {
    std::string greeting = "Quibex Loader 1.57";  // without its line feed
    long greeting_delay_ms = 0;
    int auto_mode = 0;
    int readable = 0;
    std::string dir;   // as the tool sent it
    std::string file;
    long busy_left = 0;  // status queries still answered with state 1
    long program_ms = 300;  // how long the board watcher takes to program a board
    status_faults faults;
    std::vector<command_rule> rules;
};

extern std::mutex loader_state_mutex;
extern loader_state loader;

// Matches cmd against the rules, using up one use of every rule it applies.
rule_outcome rules_match(const std::string& cmd);

// The lines of one status answer without "EOT"; uses up one busy query and one faulty query.
// *line_delay_ms: the pause to make before each line after the first.
std::vector<std::string> status_lines(long* line_delay_ms);

// The eight keys, in the order the stand-in sends them unless told otherwise.
extern const char* const status_keys[8];
int status_key_known(const std::string& key);
