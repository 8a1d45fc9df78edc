// A TCP peer on the loopback that plays a script for each link: stands in for a Loader whose
// every byte a test chooses.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

class scripted_peer {
public:
    // Listens on 127.0.0.1:port (all interfaces when any_interface) and runs on_link for each
    // accepted link, one after another, on the peer's own thread.
    scripted_peer(int port, std::function<void(int sock)> on_link, bool any_interface = false);
    ~scripted_peer();
    bool listening() const { return listener_ >= 0; }
    int links() const { return links_; }

private:
    int listener_;
    std::atomic<bool> stop_{false};
    std::atomic<int> links_{0};
    std::function<void(int)> on_link_;
    std::thread thread_;
};

// Whole-buffer send; returns false when the link failed.
bool peer_send(int sock, const std::string& bytes);
// Reads one line (without its line feed); false when the link ended or timeout_ms
// of silence passed.
bool peer_read_line(int sock, std::string& line, int timeout_ms = 5000);
// Reads exactly n bytes.
bool peer_read_bytes(int sock, std::string& out, size_t n, int timeout_ms = 5000);
// Everything until the tool closes the link (or timeout_ms of silence).
std::string peer_read_all(int sock, int timeout_ms = 5000);
