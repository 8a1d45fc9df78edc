/*
 * Parses and applies options from two sources, the command line and the control channel, through
 * one table and one function. loader_parse_command_line splits each argument, asks
 * loader_option_arity whether a value belongs to it, and passes both to loader_option, which
 * checks the name against the table and changes the startup settings, the board counts or the
 * shared loader state. Settings take effect at once and in the order given, which "first" relies
 * on because it changes the newest rule.
 */
#include "options.h"

#include "board_presence.h"
#include "loader_state.h"

#include <cstdlib>
#include <cstring>

namespace {

// Where an option may be used. loader_option tells the two sources apart by whether it is given a
// loader_startup.
enum where { ANYWHERE, STARTUP_ONLY, CONTROL_ONLY };

// value doubles as the arity: when it is null, loader_option_arity reports that the option takes
// no value.
struct option_info {
    const char* name;
    const char* value;  // placeholder for the help, or null when the option takes none
    where allowed;
    const char* help;
};

// A new option needs an entry here as well as a branch in loader_option; without the entry it is
// refused as unknown. The startup-only entries must stay the first seven, since the help text
// refers to them by that count.
const option_info options[] = {
    {"help", nullptr, STARTUP_ONLY, "print these options and exit"},
    {"port", "N", STARTUP_ONLY, "listen on this port (default 3149)"},
    {"any-interface", nullptr, STARTUP_ONLY, "listen on all interfaces instead of 127.0.0.1"},
    {"listen-after", "MS", STARTUP_ONLY, "start listening only after MS milliseconds"},
    {"transcript", "PATH", STARTUP_ONLY, "write the transcript to PATH"},
    {"control-port", "N", STARTUP_ONLY, "accept control lines on 127.0.0.1:N"},
    {"watch-boards", nullptr, STARTUP_ONLY, "watch the USB bus for boards in their bootloader; program them in automatic mode"},
    {"version", "X.Y", ANYWHERE, "greet with \"Quibex Loader X.Y\" (default 1.57)"},
    {"greeting", "TEXT", ANYWHERE, "greet with the whole line TEXT instead"},
    {"greeting-delay", "MS", ANYWHERE, "wait MS milliseconds before greeting"},
    {"auto", "0|1", ANYWHERE, "automatic mode"},
    {"online", "N", ANYWHERE, "boards online"},
    {"online-count", "N", ANYWHERE, "times a board came online"},
    {"offline-count", "N", ANYWHERE, "times a board went away"},
    {"dir", "TEXT", ANYWHERE, "the loaded directory, as the status shows it"},
    {"file", "TEXT", ANYWHERE, "the loaded file, as the status shows it"},
    {"readable", "0|1", ANYWHERE, "whether the loaded file could be read"},
    {"busy", "N", ANYWHERE, "answer the next N status queries with state 1"},
    {"program-ms", "MS", ANYWHERE, "how long programming a board takes (default 300)"},
    {"reply", "PREFIX=TEXT", ANYWHERE, "answer commands beginning with PREFIX with TEXT; not carried out"},
    {"silent", "PREFIX", ANYWHERE, "carry out commands beginning with PREFIX but never answer"},
    {"delay", "PREFIX=MS", ANYWHERE, "wait MS before answering commands beginning with PREFIX"},
    {"close-on", "PREFIX", ANYWHERE, "close the link when a command begins with PREFIX"},
    {"drop-log-after", "N", ANYWHERE, "close the link after N records of a log batch"},
    {"first", "N", ANYWHERE, "limit the rule given just before to its next N matches"},
    {"status-omit", "KEY", ANYWHERE, "leave KEY out of the status (repeatable)"},
    {"status-extra", "LINE", ANYWHERE, "add LINE before \"EOT\" (repeatable; a known key repeats it)"},
    {"status-order", "K1,K2,..", ANYWHERE, "send these keys first, in this order"},
    {"status-line-delay", "MS", ANYWHERE, "pause MS before each status line after the first"},
    {"status-faults-for", "N", ANYWHERE, "the status-* faults apply to the next N queries only"},
    {"clear-rules", nullptr, CONTROL_ONLY, "forget every reply, silent, delay, close-on, drop rule"},
    {"clear-status-faults", nullptr, CONTROL_ONLY, "send the status plainly again"},
    {"drop-links", nullptr, CONTROL_ONLY, "close every open Loader link"},
    {"came-online", nullptr, CONTROL_ONLY, "a board came online (online and online_count rise)"},
    {"went-offline", nullptr, CONTROL_ONLY, "a board went away (online falls, offline_count rises)"},
};

const option_info* find_option(const std::string& name)
{
    for (const option_info& o : options)
        if (name == o.name) return &o;
    return nullptr;
}

// Succeeds only if the whole text is a decimal number from low to high. "12x" stops at the "x" and
// is refused, as is "-1" when low is 0. On failure *out is not touched.
int parse_number(const std::string& text, long low, long high, long* out)
{
    if (text.empty() || text.size() > 10) return 0;
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    if (*end || v < low || v > high) return 0;
    *out = v;
    return 1;
}

// Appends one rule, unlimited until "first" limits it. The caller must hold loader_state_mutex. A
// rule with a fault is not stored, and the text returned says why.
std::string add_rule(rule_kind kind, const std::string& value, bool with_text)
{
    // Without with_text the whole value is the prefix, as for "silent" and "close-on".
    command_rule r{value, kind, "", 0, -1};
    if (with_text) {
        // PREFIX=TEXT splits at the first "=", PREFIX=MS at the last.
        size_t eq = kind == RULE_REPLY ? value.find('=') : value.rfind('=');
        // For "dir:=Error: x=1" a reply rule gets the prefix "dir:" and the text "Error: x=1". For
        // "file:a=b=20" a delay rule gets the prefix "file:a=b" and 20 ms.
        if (eq == std::string::npos) return "needs PREFIX=" + std::string(kind == RULE_REPLY ? "TEXT" : "MS");
        r.prefix = value.substr(0, eq);
        r.text = value.substr(eq + 1);
        if (kind == RULE_DELAY && !parse_number(r.text, 0, 600000, &r.number)) return "bad milliseconds";
    }
    if (kind == RULE_DROP_LOG) {
        // The value is a record count here, not a prefix; the rule is tied to "log:" commands. A
        // count of 0 closes the link before any record is read.
        r.prefix = "log:";
        if (!parse_number(value, 0, 100000000, &r.number)) return "bad record count";
    }
    loader.rules.push_back(r);
    return "";
}

}  // namespace

// Returns 1 when the option takes a value, 0 when it takes none and -1 when the name is unknown.
int loader_option_arity(const std::string& name)
{
    const option_info* o = find_option(name);
    return o ? (o->value != nullptr) : -1;
}

// Applies one option and returns "" or the reason it was refused. startup is null for a line from
// the control channel.
std::string loader_option(const std::string& name, const std::string& value, loader_startup* startup)
{
    const option_info* o = find_option(name);
    if (!o) return "unknown option " + name;
    // These two tests also protect the code below: the branches that write through startup belong
    // to startup-only options, so they are not reached with a null pointer.
    if (o->allowed == STARTUP_ONLY && !startup) return name + " is for the command line only";
    if (o->allowed == CONTROL_ONLY && startup) return name + " is for the control channel only";
    long n = 0;
    // Leaves the parsed value in n, so a branch may use n only after this has returned true.
    auto number = [&](long low, long high) { return parse_number(value, low, high, &n); };
    const std::string bad = "bad value for " + name + ": " + value;

    if (name == "help") startup->help = 1;
    else if (name == "port" || name == "control-port") {
        if (!number(1, 65535)) return bad;
        (name == "port" ? startup->port : startup->control_port) = (int)n;
    } else if (name == "any-interface") startup->any_interface = 1;
    else if (name == "listen-after") {
        if (!number(0, 600000)) return bad;
        startup->listen_after_ms = n;
    } else if (name == "transcript") startup->transcript = value;
    else if (name == "watch-boards") startup->watch_boards = 1;
    else if (name == "online" || name == "online-count" || name == "offline-count") {
        if (!number(0, 0x7FFFFFFF)) return bad;
        if (name == "online") boards_set_online((int)n);
        else if (name == "online-count") boards_set_online_count((unsigned)n);
        else boards_set_offline_count((unsigned)n);
    } else if (name == "came-online") boards_came_online();
    else if (name == "went-offline") boards_went_offline();
    else {
        // Held to the end of the branch, so a link sees each change whole. add_rule relies on this
        // lock and does not take it itself.
        std::lock_guard<std::mutex> hold(loader_state_mutex);
        status_faults& f = loader.faults;
        if (name == "version") loader.greeting = "Quibex Loader " + value;
        else if (name == "greeting") loader.greeting = value;
        else if (name == "greeting-delay") {
            if (!number(0, 600000)) return bad;
            loader.greeting_delay_ms = n;
        } else if (name == "auto" || name == "readable") {
            // Compared as text, so "01" is refused although it is a number.
            if (value != "0" && value != "1") return bad;
            (name == "auto" ? loader.auto_mode : loader.readable) = value == "1";
        } else if (name == "dir") loader.dir = value;
        else if (name == "file") loader.file = value;
        else if (name == "busy") {
            if (!number(0, 100000000)) return bad;
            loader.busy_left = n;
        } else if (name == "program-ms") {
            if (!number(0, 600000)) return bad;
            loader.program_ms = n;
        } else if (name == "reply") return add_rule(RULE_REPLY, value, true);
        else if (name == "delay") return add_rule(RULE_DELAY, value, true);
        else if (name == "silent") return add_rule(RULE_SILENT, value, false);
        else if (name == "close-on") return add_rule(RULE_CLOSE, value, false);
        else if (name == "drop-log-after") return add_rule(RULE_DROP_LOG, value, false);
        else if (name == "first") {
            // Limits the newest rule: "reply" followed by "first" with 2 answers two matching
            // commands, after which the rule is skipped. A limit of 0 turns the rule off at once.
            if (loader.rules.empty()) return "first: no rule before it";
            if (!number(0, 100000000)) return bad;
            loader.rules.back().uses_left = n;
        } else if (name == "status-omit") {
            if (!status_key_known(value)) return "unknown status key " + value;
            f.omit.push_back(value);
        } else if (name == "status-extra") f.extra.push_back(value);
        else if (name == "status-order") {
            // A new order replaces the earlier one, whereas "status-omit" and "status-extra" add
            // to what is already there.
            f.order.clear();
            size_t start = 0;
            // "dir,file" gives "dir", moves start to 4, gives "file" and stops for want of a
            // comma. Since start may equal the size, an empty value or a trailing comma yields an
            // empty key, which is refused.
            while (start <= value.size()) {
                size_t comma = value.find(',', start);
                std::string key = value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
                if (!status_key_known(key)) return "unknown status key " + key;
                f.order.push_back(key);
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
        } else if (name == "status-line-delay") {
            if (!number(0, 600000)) return bad;
            f.line_delay_ms = n;
        } else if (name == "status-faults-for") {
            if (!number(0, 100000000)) return bad;
            // A limit of 0 makes the status plain while keeping the configured faults, so a later
            // number brings them back.
            f.queries_left = n;
        } else if (name == "clear-rules") loader.rules.clear();
        else if (name == "clear-status-faults") f = status_faults();
        // drop-links is carried out by the control channel itself.
    }
    return "";
}

// Works from left to right and stops at the first fault; options before it have already been
// applied.
std::string loader_parse_command_line(int argc, char** argv, loader_startup* startup)
{
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.compare(0, 2, "--") != 0) return "not an option: " + arg;
        std::string name = arg.substr(2), value;
        // Only the first "=" separates name and value, so "--reply=status=busy" gives the name
        // "reply" and the value "status=busy".
        size_t eq = name.find('=');
        bool inline_value = eq != std::string::npos;
        if (inline_value) {
            value = name.substr(eq + 1);
            name.resize(eq);
        }
        int arity = loader_option_arity(name);
        if (arity < 0) return "unknown option --" + name;
        // The next argument is taken as the value whatever it looks like, even if it begins with
        // "--". The increment keeps the loop from reading it again as an option.
        if (arity == 1 && !inline_value) {
            if (i + 1 >= argc) return "--" + name + " needs a value";
            value = argv[++i];
        } else if (arity == 0 && inline_value) return "--" + name + " takes no value";
        std::string error = loader_option(name, value, startup);
        if (!error.empty()) return error;
    }
    return "";
}

void loader_print_help(FILE* out)
{
    std::fprintf(out,
                 "loadersim - a stand-in Quibex Loader for testing the board tools\n\n"
                 "Usage: loadersim [--option value | --option=value]...\n"
                 "Without arguments the options are taken from LOADERSIM_OPTIONS (blank-separated).\n\n");
    // The first pass prints what the command line accepts, the second only what the control
    // channel alone accepts, so each table entry appears once.
    for (int pass = 0; pass < 2; ++pass) {
        std::fprintf(out, pass == 0 ? "Options:\n" : "\nControl-channel lines (also every option but the first seven, without \"--\"):\n");
        for (const option_info& o : options) {
            if ((o.allowed == CONTROL_ONLY) != (pass == 1)) continue;
            std::string left = (pass == 0 ? "--" : "") + std::string(o.name);
            if (o.value) left += std::string(" ") + o.value;
            // The left column is padded to 28 characters; a longer entry is not cut but pushes its
            // help text to the right.
            std::fprintf(out, "  %-28s %s\n", left.c_str(), o.help);
        }
    }
    std::fprintf(out,
                 "\nRules match commands by prefix and apply in the order given. A delay rule adds\n"
                 "its pause; the first matching reply, silent, close-on or drop rule decides the\n"
                 "answer. On \"log:\" commands the batch is always read: a reply rule answers after it.\n"
                 "A malformed log record (bad magic, length over 16366, bytes 5-7 not zero, no zero\n"
                 "byte after the text, a zero byte inside it, or a bad count) is written to the\n"
                 "transcript and the link is closed, since the rest of its bytes cannot be framed.\n"
                 "Dir and file texts are Windows-style paths: \"\\\" and \"/\" are the same separator.\n");
}
