// The commands of quibex_discovery and the order they must come in: HELLO first, then START
// (LIST answers) or START_SYNC (events), STOP back to idle, QUIT at any time. A command out of
// order is answered with its own event type and an error; anything else with command_error.
#include "discovery.h"

#include "pluggable/protocol.h"
#include "runtime/run_log.h"

#include <cstring>

static std::string refuse(const char* event, const char* why) { return answer_error(event, why); }

int discovery_command(const char* line)
{
    char verb[COMMAND_VERB_MAX + 1];
    const char* rest;
    command_verb(line, verb, &rest);
    if (verb[0] == 0) return 1;  // a blank line asks nothing
    log_echo("command %s\n", verb);
    if (std::strcmp(verb, "QUIT") == 0) {
        answer_write(answer_ok("quit"));
        return 0;
    }
    if (std::strcmp(verb, "HELLO") == 0) {
        int version = 0;
        if (discovery_mode != DISCOVERY_NEW) answer_write(refuse("hello", "HELLO already received"));
        else if (!hello_arguments(rest, &version)) answer_write(refuse("hello", "Invalid HELLO command"));
        else {
            discovery_mode = DISCOVERY_IDLE;
            answer_write(answer_hello());
        }
        return 1;
    }
    struct order {
        const char* verb;
        const char* event;
    };
    static const order known[] = {{"START", "start"}, {"START_SYNC", "start_sync"}, {"LIST", "list"}, {"STOP", "stop"}};
    const char* event = nullptr;
    for (const order& k : known)
        if (std::strcmp(verb, k.verb) == 0) event = k.event;
    if (!event) {
        answer_write(answer_unknown(verb));
        return 1;
    }
    if (discovery_mode == DISCOVERY_NEW) {
        answer_write(refuse(event, "HELLO must come first"));
        return 1;
    }
    if (std::strcmp(verb, "START") == 0 || std::strcmp(verb, "START_SYNC") == 0) {
        if (discovery_mode != DISCOVERY_IDLE) {
            answer_write(refuse(event, "Discovery already started"));
        } else if (verb[5] == 0) {
            discovery_mode = DISCOVERY_POLLING;
            answer_write(answer_ok("start"));
        } else {
            discovery_mode = DISCOVERY_SYNC;
            answer_write(answer_ok("start_sync"));
            discovery_sync_burst();
        }
    } else if (std::strcmp(verb, "LIST") == 0) {
        if (discovery_mode == DISCOVERY_POLLING)
            answer_write("{\"eventType\":\"list\",\"ports\":" + discovery_port_array() + "}");
        else if (discovery_mode == DISCOVERY_SYNC)
            answer_write(refuse("list", "LIST is not available while in sync mode"));
        else
            answer_write(refuse("list", "Discovery not started"));
    } else {
        if (discovery_mode == DISCOVERY_IDLE) {
            answer_write(refuse("stop", "Discovery not started"));
        } else {
            discovery_mode = DISCOVERY_IDLE;
            answer_write(answer_ok("stop"));
        }
    }
    return 1;
}
