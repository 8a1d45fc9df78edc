// One thread per link. A link's bytes are read through its own buffer, because a log batch's
// records follow the "log:" line directly and need not arrive in separate pieces.
#include "link.h"

#include "../../platform/clock.h"
#include "loader_state.h"
#include "log_records.h"
#include "options.h"
#include "sketch_files.h"
#include "transcript.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Bounds what line() gathers while no line feed has come, so a peer that never sends one cannot
// grow the buffer without end.
enum { LINE_LIMIT = 65536 };

// Guards open_links and dropped_links. A link leaves open_links under this lock before its socket
// is closed, so drop_all_links cannot shut down a socket number that was closed and perhaps
// reused.
std::mutex links_mutex;
std::map<int, net_socket> open_links;  // link number -> socket
// Set by drop_all_links, because a link's own thread sees only a failed read or send and would
// otherwise give "peer" as the reason.
std::map<int, bool> dropped_links;

// Lets line() and bytes() be mixed on one stream. If "log:1", its line feed and the first record
// arrive together, line() takes six bytes and the record stays in buf for bytes().
struct link_reader {
    net_socket sock;
    std::string buf;
    bool too_long = false;

    bool fill()
    {
        char chunk[4096];
        int r = net_recv(sock, chunk, sizeof chunk);
        if (r <= 0) return false;
        buf.append(chunk, (size_t)r);
        return true;
    }
    // One line without its line feed and a carriage return before it.
    bool line(std::string& out)
    {
        size_t lf;
        while ((lf = buf.find('\n')) == std::string::npos) {
            // Tested only while buf holds no line feed, before each further read. too_long lets
            // serve_link tell this end from one caused by the peer.
            if (buf.size() > LINE_LIMIT) {
                too_long = true;
                return false;
            }
            if (!fill()) return false;
        }
        out = buf.substr(0, lf);
        buf.erase(0, lf + 1);
        if (!out.empty() && out.back() == '\r') out.pop_back();
        return true;
    }
    // Takes exactly n bytes and leaves later ones in buf for the next record or command. If the
    // link ends first, out is left unchanged.
    bool bytes(std::string& out, size_t n)
    {
        while (buf.size() < n)
            if (!fill()) return false;
        out = buf.substr(0, n);
        buf.erase(0, n);
        return true;
    }
};

bool send_line(net_socket sock, int link, const char* kind, const std::string& text)
{
    std::string bytes = text + "\n";
    size_t done = 0;
    // net_send may accept only part of the bytes, so sending resumes where it stopped. The event
    // is recorded only once the whole line is accepted.
    while (done < bytes.size()) {
        int r = net_send(sock, bytes.data() + done, (int)(bytes.size() - done));
        if (r <= 0) return false;
        done += (size_t)r;
    }
    if (kind) transcript_event(link, kind, text);
    return true;
}

void pause(long ms)
{
    if (ms > 0) platform_sleep_ms((int)ms);
}

// The answer of a command that is carried out: its reply lines.
std::string answer(int link, const std::string& cmd)
{
    std::string note;
    // Acknowledged without acting on the text, which command() has already written to the
    // transcript.
    if (cmd.compare(0, 8, "comment:") == 0 || cmd.compare(0, 5, "show:") == 0) return "Ok";
    if (cmd == "auto:on" || cmd == "auto:off") {
        std::lock_guard<std::mutex> hold(loader_state_mutex);
        loader.auto_mode = cmd == "auto:on";
        return "Ok";
    }
    if (cmd.compare(0, 4, "dir:") == 0) {
        int ok = sketch_dir_command(cmd.substr(4), note);
        transcript_event(link, "note", note);
        return ok ? "Ok" : "Error: directory not found";
    }
    if (cmd.compare(0, 5, "file:") == 0) {
        int ok = sketch_file_command(cmd.substr(5), note);
        transcript_event(link, "note", note);
        return ok ? "Ok" : "Error: file not found";
    }
    return "Error: unknown command";
}

// The status block, line by line with the scripted pauses, recorded once sent.
bool send_status(net_socket sock, int link)
{
    long line_delay = 0;
    std::vector<std::string> lines = status_lines(&line_delay);
    // "EOT" goes through the same loop, so the line delay applies before it too.
    lines.push_back("EOT");
    std::string block;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) pause(line_delay);
        if (!send_line(sock, link, nullptr, lines[i])) return false;
        block += lines[i] + "\n";
    }
    transcript_event(link, "status", block);
    return true;
}

// Reads the records of one batch. false when the link must end (reason set).
bool read_log_batch(link_reader& in, int link, const std::string& count_text, const rule_outcome& rule,
                    std::string& reason)
{
    long count = 0;
    if (!log_count_parse(count_text, &count)) {
        transcript_event(link, "bad-log", "count " + count_text);
        reason = "bad-log";
        return false;
    }
    for (long i = 1; i <= count; ++i) {
        std::string position = std::to_string(i) + "/" + std::to_string(count);
        std::string header;
        if (!in.bytes(header, LOG_RECORD_HEADER)) {
            transcript_event(link, "bad-log", position + " link ended inside the header");
            reason = "peer";
            return false;
        }
        log_record rec;
        std::string fault = log_header_fault((const unsigned char*)header.data(), &rec);
        std::string text;
        // The closing zero travels with the text, hence one byte more: for a length of 5, six
        // bytes are read and log_text_fault checks the one at index 5.
        if (fault.empty() && !in.bytes(text, rec.length + 1u)) fault = "link ended inside the text";
        if (fault.empty()) fault = log_text_fault(text, rec.length);
        if (!fault.empty()) {
            transcript_event(link, "bad-log", position + " " + fault);
            reason = "bad-log";
            return false;
        }
        text.pop_back();
        transcript_raw(link, "log",
                       position + " " + std::to_string(rec.tool) + " " + std::to_string(rec.sec) + " " +
                           std::to_string(rec.usec) + " " + transcript_escape(text));
        // Tested after the record is written, so number 2 leaves two records in the transcript. A
        // batch with fewer records is read to its end and the link stays open.
        if (rule.kind == RULE_DROP_LOG && i == rule.number) {
            reason = "dropped";
            return false;
        }
    }
    return true;
}

// Carries out one command. false when the link must end (reason set).
bool command(link_reader& in, int link, const std::string& cmd, std::string& reason)
{
    transcript_event(link, "cmd", cmd);
    // Matched once per command, since each call uses up rule uses; both the log branch and the
    // others work from this one outcome.
    rule_outcome rule = rules_match(cmd);
    pause(rule.delay_ms);
    if (rule.kind == RULE_CLOSE) {
        reason = "rule";
        return false;
    }
    if (cmd.compare(0, 4, "log:") == 0) {
        // Dropping after 0 records has to be caught here, because the record loop counts from 1.
        if (rule.kind == RULE_DROP_LOG && rule.number == 0) {
            reason = "dropped";
            return false;
        }
        // The batch must be consumed before any reply, or its bytes would be read as command
        // lines. Without a reply rule a good batch gets no answer.
        if (!read_log_batch(in, link, cmd.substr(4), rule, reason)) return false;
        if (rule.kind == RULE_REPLY) return send_line(in.sock, link, "reply", rule.text);
        return true;
    }
    if (rule.kind == RULE_REPLY) return send_line(in.sock, link, "reply", rule.text);
    if (cmd == "status") {
        if (rule.kind == RULE_SILENT) {
            // Called for its side effects: a withheld status still uses up a busy query and a
            // faulty query.
            long unused;
            status_lines(&unused);
            transcript_event(link, "withheld", "status");
            return true;
        }
        return send_status(in.sock, link);
    }
    std::string reply = answer(link, cmd);
    if (rule.kind == RULE_SILENT) {
        transcript_event(link, "withheld", reply);
        return true;
    }
    return send_line(in.sock, link, "reply", reply);
}

}  // namespace

void serve_link(net_socket sock, int link)
{
    {
        // Registered before the greeting, so that drop_all_links also reaches a link still waiting
        // out its greeting delay.
        std::lock_guard<std::mutex> hold(links_mutex);
        open_links[link] = sock;
    }
    transcript_event(link, "open");
    std::string greeting;
    long greeting_delay;
    {
        // Copied under the lock, so that the pause does not hold up the other links.
        std::lock_guard<std::mutex> hold(loader_state_mutex);
        greeting = loader.greeting;
        greeting_delay = loader.greeting_delay_ms;
    }
    pause(greeting_delay);
    link_reader in{sock, "", false};
    std::string reason = "peer";
    if (send_line(sock, link, "greet", greeting)) {
        std::string cmd;
        while (in.line(cmd))
            if (!command(in, link, cmd, reason)) break;
        if (in.too_long) reason = "line over 65536 bytes";
    }
    {
        std::lock_guard<std::mutex> hold(links_mutex);
        open_links.erase(link);
        // Checked last, so a drop overrides whatever reason the failed read or send left. Indexing
        // adds a false entry for a link that was not dropped; the erase removes it again.
        if (dropped_links[link]) reason = "dropped";
        dropped_links.erase(link);
    }
    net_close(sock);
    transcript_event(link, "close", reason);
}

// Only shuts the sockets down. Each link's thread then finds its read or send failing, removes its
// own map entries and closes the socket.
void drop_all_links(void)
{
    std::lock_guard<std::mutex> hold(links_mutex);
    for (auto& l : open_links) {
        dropped_links[l.first] = true;
        net_shutdown(l.second);
    }
}

// Control events carry link number 0. These sockets are not put in open_links, so "drop-links"
// leaves the control channel itself open.
void serve_control(net_socket sock)
{
    link_reader in{sock, "", false};
    std::string line;
    while (in.line(line)) {
        transcript_event(0, "control", line);
        size_t space = line.find(' ');
        // The name ends at the first space and the value keeps the rest: "greeting Hello there"
        // gives "Hello there". Without a space the whole line is the name.
        std::string name = line.substr(0, space);
        std::string value = space == std::string::npos ? "" : line.substr(space + 1);
        std::string error;
        // The null startup tells loader_option that the line came from the control channel. An
        // unknown name has arity -1, so it passes the value test and is refused by loader_option.
        if (name == "drop-links") drop_all_links();
        else if (loader_option_arity(name) == 1 && space == std::string::npos) error = name + " needs a value";
        else error = loader_option(name, value, nullptr);
        if (!send_line(sock, 0, nullptr, error.empty() ? "Ok" : "Error: " + error)) break;
    }
    net_close(sock);
}
