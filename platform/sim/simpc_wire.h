// Inside the simulated platform: the wire between the simulated PC's host and its clients
// (the platform functions of the programs, and the control CLI). One request per line, words
// separated by single spaces, each word escaped so that it holds no blank, no line end and no
// '%' ("%XX" for such bytes). Replies are "ok ..." or "err ..." lines; a list reply is
// "ok <n>" followed by n lines. An opened device's descriptor travels with its reply.
#pragma once

#include <string>
#include <vector>

// The host's socket path: $QUIBEX_SIM, or a per-user default under /tmp.
std::string simpc_socket_path(void);

// A connected stream to the host at path; -1 when none answers.
int wire_connect(const std::string& path);

std::string wire_escape(const std::string& word);
std::string wire_unescape(const std::string& word);
// Splits a line into its (unescaped) words.
std::vector<std::string> wire_split(const std::string& line);
// Joins words (escaping each) into a line without its line end.
std::string wire_join(const std::vector<std::string>& words);

std::string wire_hex(const void* data, size_t len);
// Decodes hex digits; false on a malformed text.
bool wire_unhex(const std::string& hex, std::string& out);

// A buffered line reader on a stream, keeping any descriptor passed along with the data.
struct wire_reader {
    int fd = -1;
    std::string buf;
    int passed_fd = -1;
};
// Sends line + "\n", with fd_to_pass (when >= 0) attached. false when the stream failed.
bool wire_send(int fd, const std::string& line, int fd_to_pass = -1);
// Reads one line (without its line end). timeout_ms < 0 waits without limit. 1 a line,
// 0 the time ran out, -1 the stream ended or failed.
int wire_read_line(wire_reader& r, std::string& line, int timeout_ms);
// Reads what is available without blocking into the buffer, stopping once max_bytes have come
// in this call: false when the stream ended.
bool wire_fill(wire_reader& r, size_t max_bytes = (size_t)-1);
// Takes one complete line from the buffer, if any.
bool wire_take_line(wire_reader& r, std::string& line);
