// Hostile Loaders for the end-to-end suite: a peer that speaks the Loader's protocol well enough
// to lead a tool on, with hooks where it misbehaves. Each script runs on the scripted peer's
// thread, one link at a time, and ends when the tool closes the link (or after a minute).
#pragma once

#include <functional>
#include <string>

// What a hook makes of one command: handled (the hook answered, or chose not to), or left to
// the ordinary answer.
enum class hook_result { handled, ordinary, close_link };

// cmd is the command line without its line feed; nth counts the commands of this kind on this
// link from 0 ("status", "comment", "log" ... : the text before the first colon or blank).
using command_hook = std::function<hook_result(int sock, const std::string& cmd, int nth)>;

// Answers like a Loader: the greeting, "Ok" to every command, an idle status block with a
// readable file, log batches read whole. hook sees each command first.
void serve_like_loader(int sock, const std::string& greeting, const command_hook& hook = nullptr);

// The status block's lines (each with its line feed), "EOT" not included.
std::string status_lines(unsigned online_count = 0, int state = 0);

// Sends bytes one at a time, gap_ms apart.
bool send_byte_by_byte(int sock, const std::string& bytes, int gap_ms);

// Sends chunk every gap_ms until the tool sends something or closes, or max_ms passed.
void send_until_spoken_to(int sock, const std::string& chunk, int gap_ms, int max_ms = 60000);
