/*
 * Holds the state shared by all links and turns it into decisions: rules_match says how a command
 * is to be treated, and status_lines builds the status answer. Both take loader_state_mutex
 * themselves, so a caller must not already hold it. Both also count down limited uses, so calling
 * either one twice for a command changes later answers.
 */
#include "loader_state.h"

#include "board_presence.h"

#include <algorithm>

std::mutex loader_state_mutex;
loader_state loader;

// The position of a key here is also its index into values in status_lines, so the two lists must
// change together.
const char* const status_keys[8] = {"readable", "auto", "online", "online_count",
                                    "offline_count", "state", "dir", "file"};

int status_key_known(const std::string& key)
{
    for (const char* k : status_keys)
        if (key == k) return 1;
    return 0;
}

rule_outcome rules_match(const std::string& cmd)
{
    std::lock_guard<std::mutex> hold(loader_state_mutex);
    rule_outcome out;
    bool decided = false;
    for (command_rule& r : loader.rules) {
        // A rule with no uses left stays in the list but is skipped. An empty prefix matches every
        // command.
        if (r.uses_left == 0 || cmd.compare(0, r.prefix.size(), r.prefix) != 0) continue;
        // Delays of 100 and 50 add up to 150, even when a deciding rule stands before them. A
        // later deciding rule is passed over before the countdown and so keeps its uses.
        if (r.kind == RULE_DELAY) out.delay_ms += r.number;
        else if (decided) continue;
        else {
            decided = true;
            out.kind = r.kind;
            out.text = r.text;
            out.number = r.number;
        }
        if (r.uses_left > 0) --r.uses_left;
    }
    return out;
}

std::vector<std::string> status_lines(long* line_delay_ms)
{
    std::lock_guard<std::mutex> hold(loader_state_mutex);
    board_counts boards = boards_read();
    int state = boards.programming ? 1 : 0;
    if (loader.busy_left > 0) {
        --loader.busy_left;
        state = 1;
    }
    const std::string values[8] = {std::to_string(loader.readable), std::to_string(loader.auto_mode),
                                   std::to_string(boards.online), std::to_string(boards.online_count),
                                   std::to_string(boards.offline_count), std::to_string(state),
                                   loader.dir, loader.file};
    auto line_of = [&](int i) { return std::string(status_keys[i]) + ":" + values[i]; };

    std::vector<std::string> lines;
    status_faults& f = loader.faults;
    // A count of 2 makes two queries faulty and then stays at 0, which means plain; -1 is never
    // counted down.
    bool faulty = f.queries_left != 0;
    if (f.queries_left > 0) --f.queries_left;
    if (!faulty) {
        for (int i = 0; i < 8; ++i) lines.push_back(line_of(i));
        *line_delay_ms = 0;
        return lines;
    }
    // Indexes of the keys in sending order. With "file,dir" these are 7, 6, then 0 to 5; a key
    // named twice is taken once.
    std::vector<int> order;
    for (const std::string& k : f.order)
        for (int i = 0; i < 8; ++i)
            if (k == status_keys[i] && std::find(order.begin(), order.end(), i) == order.end())
                order.push_back(i);
    for (int i = 0; i < 8; ++i)
        if (std::find(order.begin(), order.end(), i) == order.end()) order.push_back(i);
    for (int i : order)
        if (std::find(f.omit.begin(), f.omit.end(), status_keys[i]) == f.omit.end())
            lines.push_back(line_of(i));
    lines.insert(lines.end(), f.extra.begin(), f.extra.end());
    *line_delay_ms = f.line_delay_ms;
    return lines;
}
