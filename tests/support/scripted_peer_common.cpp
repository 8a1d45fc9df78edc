/*
 * Serves one link at a time on a thread of its own, and gives scripts helpers to send and read.
 * The thread starts only when listening worked. The destructor sets stop_, joins the thread and
 * then closes the listener, so it waits for a script that is still running.
 */
#include "scripted_peer.h"

#include "platform/net.h"

scripted_peer::scripted_peer(int port, std::function<void(int)> on_link, bool any_interface)
    : listener_(net_listen(port, any_interface ? 1 : 0)), on_link_(std::move(on_link))
{
    if (listener_ < 0) return;
    thread_ = std::thread([this] {
        while (!stop_) {
            // The short wait lets the loop notice stop_ soon when no link comes.
            if (net_wait_readable(listener_, 20) != 1) continue;
            int s = net_accept(listener_);
            if (s < 0) continue;
            ++links_;
            on_link_(s);
            // The socket is closed here, so a script must leave it open.
            net_close(s);
        }
    });
}

scripted_peer::~scripted_peer()
{
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) net_close(listener_);
}

bool peer_send(int sock, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        int r = net_send(sock, bytes.data() + done, (int)(bytes.size() - done));
        if (r <= 0) return false;
        done += (size_t)r;
    }
    return true;
}

// Taking one byte at a time leaves whatever follows a line feed for the next read. The timeout
// starts anew for each byte.
static int read_byte(int sock, char* c, int timeout_ms)
{
    if (net_wait_readable(sock, timeout_ms) != 1) return 0;
    return net_recv(sock, c, 1) == 1;
}

bool peer_read_line(int sock, std::string& line, int timeout_ms)
{
    line.clear();
    char c;
    while (read_byte(sock, &c, timeout_ms)) {
        if (c == '\n') return true;
        line += c;
    }
    return false;
}

bool peer_read_bytes(int sock, std::string& out, size_t n, int timeout_ms)
{
    out.clear();
    char c;
    while (out.size() < n && read_byte(sock, &c, timeout_ms)) out += c;
    return out.size() == n;
}

std::string peer_read_all(int sock, int timeout_ms)
{
    std::string out;
    char buf[4096];
    while (net_wait_readable(sock, timeout_ms) == 1) {
        int r = net_recv(sock, buf, sizeof buf);
        if (r <= 0) break;
        out.append(buf, (size_t)r);
    }
    return out;
}
