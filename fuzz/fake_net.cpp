// The scripted peer: every call of platform/net.h answers at once from the script.
#include "fake_net.h"

#include "platform/net.h"

#include <cstring>

namespace {

struct peer {
    const unsigned char* bytes = nullptr;
    size_t size = 0, pos = 0;
    const unsigned char* chunk_sizes = nullptr;
    size_t chunk_count = 0, next_chunk = 0;
    size_t chunk_left = 0;  // bytes of the current chunk not yet received
    std::string copy;       // the bytes, when started from a text
    std::string received;
    bool connected = false;
};

peer the_peer;
const net_socket FAKE_SOCKET = 7;

// The size of the next chunk; 0 is a quiet wait.
size_t take_chunk_size(void)
{
    peer& p = the_peer;
    if (p.chunk_count == 0) return p.size - p.pos;
    size_t n = p.chunk_sizes[p.next_chunk++ % p.chunk_count];
    return n < p.size - p.pos ? n : p.size - p.pos;
}

}  // namespace

void fake_peer_start(const unsigned char* bytes, size_t size, const unsigned char* chunk_sizes,
                     size_t chunk_count)
{
    peer& p = the_peer;
    p.bytes = bytes;
    p.size = size;
    p.pos = 0;
    p.chunk_sizes = chunk_sizes;
    p.chunk_count = chunk_count;
    p.next_chunk = 0;
    p.chunk_left = 0;
    p.received.clear();
    p.connected = false;
}

void fake_peer_start_text(const std::string& bytes)
{
    the_peer.copy = bytes;
    fake_peer_start((const unsigned char*)the_peer.copy.data(), the_peer.copy.size(), nullptr, 0);
}

size_t fake_peer_handed_over(void) { return the_peer.pos; }

const std::string& fake_peer_received(void) { return the_peer.received; }

int net_startup(void) { return 1; }

net_socket net_tcp_socket(void) { return FAKE_SOCKET; }

int net_connect_loopback(net_socket s, int port)
{
    if (s != FAKE_SOCKET || port != FAKE_PEER_PORT) return 0;
    the_peer.connected = true;
    return 1;
}

int net_wait_readable(net_socket s, int /*timeout_ms*/)
{
    peer& p = the_peer;
    if (s != FAKE_SOCKET) return -1;
    if (p.chunk_left > 0 || p.pos == p.size) return 1;
    p.chunk_left = take_chunk_size();
    return p.chunk_left > 0 ? 1 : 0;
}

// The peer takes every byte at once, so no send ever waits.
int net_send_time_limit(net_socket, int) { return 1; }

int net_send(net_socket s, const void* data, int len)
{
    if (s != FAKE_SOCKET || len < 0) return -1;
    the_peer.received.append((const char*)data, (size_t)len);
    return len;
}

int net_recv(net_socket s, void* data, int len)
{
    peer& p = the_peer;
    if (s != FAKE_SOCKET || len < 0) return -1;
    if (p.pos == p.size) return 0;
    // A receive without a wait blocks until some byte comes: a quiet chunk gives one byte.
    if (p.chunk_left == 0) p.chunk_left = take_chunk_size();
    if (p.chunk_left == 0) p.chunk_left = 1;
    size_t n = p.chunk_left < (size_t)len ? p.chunk_left : (size_t)len;
    std::memcpy(data, p.bytes + p.pos, n);
    p.pos += n;
    p.chunk_left -= n;
    return (int)n;
}

void net_shutdown(net_socket) {}

void net_close(net_socket) { the_peer.connected = false; }

net_socket net_listen(int, int) { return -1; }

net_socket net_accept(net_socket) { return -1; }
