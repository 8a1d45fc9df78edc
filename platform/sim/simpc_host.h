// Inside the simulated platform: requests to the simulated PC's host over one shared,
// locked connection (reconnected when the host restarts).
#pragma once

#include <string>
#include <vector>

struct simpc_reply {
    bool ok = false;                         // "ok" (or "list") rather than "err"
    unsigned error = 0;                      // the number after "err", when it has one
    std::vector<std::string> words;          // the reply's words after "ok" / "err"
    std::vector<std::vector<std::string>> lines; // the lines of a list reply, split into words
};

// Sends one request and reads its reply. false when no host answers (reply.ok is then false).
bool simpc_request(const std::vector<std::string>& words, simpc_reply& reply);
// Parses a reply line (and reads a list's lines from the reader's stream).
struct wire_reader;
bool simpc_read_reply(wire_reader& r, simpc_reply& reply);
