/*
 * Plays the Loader's side of a link, so a test script need only supply the misbehaviour. Each
 * command line goes to the hook first and gets a stock answer only if the hook leaves it. Serving
 * ends when a line read fails, the hook asks for it, or a log batch breaks off.
 */
#include "hostile_loader.h"

#include "platform/net.h"
#include "tests/support/scripted_peer.h"

#include <chrono>
#include <map>
#include <thread>

std::string status_lines(unsigned online_count, int state)
{
    // Scripts edit this block by exact text, such as "online_count:0"; a changed spelling would
    // make their replace throw.
    return "readable:1\nauto:0\nonline:0\nonline_count:" + std::to_string(online_count) +
           "\noffline_count:0\nstate:" + std::to_string(state) + "\ndir:\nfile:\n";
}

bool send_byte_by_byte(int sock, const std::string& bytes, int gap_ms)
{
    for (char c : bytes) {
        if (!peer_send(sock, std::string(1, c))) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
    }
    return true;
}

void send_until_spoken_to(int sock, const std::string& chunk, int gap_ms, int max_ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
    // The wait doubles as the gap between chunks, and what the tool sent stays unread for the
    // caller's next read.
    while (std::chrono::steady_clock::now() < end && net_wait_readable(sock, gap_ms) == 0)
        if (!peer_send(sock, chunk)) return;
}

// The records of a "log:N" batch: a 16-byte header whose bytes 2 and 3 give the text length,
// then the text and its zero byte.
static bool read_log_batch(int sock, int records)
{
    for (int i = 0; i < records; ++i) {
        std::string header, text;
        if (!peer_read_bytes(sock, header, 16)) return false;
        // Low byte first: 0x2C, 0x01 give 300, so 301 bytes follow. The casts keep bytes from 0x80
        // up from turning negative.
        size_t len = (unsigned char)header[2] | (size_t)(unsigned char)header[3] << 8;
        if (!peer_read_bytes(sock, text, len + 1)) return false;
    }
    return true;
}

void serve_like_loader(int sock, const std::string& greeting, const command_hook& hook)
{
    if (!peer_send(sock, greeting)) return;
    std::map<std::string, int> seen;
    std::string cmd;
    while (peer_read_line(sock, cmd, 60000)) {
        std::string kind = cmd.substr(0, cmd.find_first_of(": "));
        int nth = seen[kind]++;
        hook_result r = hook ? hook(sock, cmd, nth) : hook_result::ordinary;
        if (r == hook_result::close_link) return;
        if (r == hook_result::handled) continue;
        if (kind == "log") {
            // The records must be consumed here, or the next line read would take them for
            // commands.
            if (!read_log_batch(sock, std::atoi(cmd.c_str() + 4))) return;
        } else if (kind == "status") {
            peer_send(sock, status_lines() + "EOT\n");
        } else {
            peer_send(sock, "Ok\n");
        }
    }
}
