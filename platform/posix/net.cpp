// Sockets of the simulated PC: real host sockets, so tools and the stand-in Loader really talk.
#include "../net.h"

#include <arpa/inet.h>
#include <csignal>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

int net_startup(void)
{
    // A closed peer must give a failed send or write, as on Windows, never end the process.
    std::signal(SIGPIPE, SIG_IGN);
    return 1;
}

net_socket net_tcp_socket(void)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    return s < 0 ? -1 : s;
}

static sockaddr_in loopback(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((unsigned short)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

int net_connect_loopback(net_socket s, int port)
{
    sockaddr_in a = loopback(port);
    int r;
    do r = connect(s, (sockaddr*)&a, sizeof a);
    while (r != 0 && errno == EINTR);
    return r == 0;
}

// poll() for the one socket: select()'s descriptor sets stop at FD_SETSIZE, and a process with
// many sockets open gets numbers beyond it (Windows Sockets' sets hold any socket).
int net_wait_readable(net_socket s, int timeout_ms)
{
    if (s < 0) return -1;
    pollfd p{s, POLLIN, 0};
    int r;
    do r = poll(&p, 1, timeout_ms < 0 ? 0 : timeout_ms);
    while (r < 0 && errno == EINTR);
    if (r < 0 || (r > 0 && (p.revents & POLLNVAL))) return -1;
    return r > 0 ? 1 : 0;
}

int net_wait_writable(net_socket s, int timeout_ms)
{
    if (s < 0) return -1;
    pollfd p{s, POLLOUT, 0};
    int r;
    do r = poll(&p, 1, timeout_ms < 0 ? 0 : timeout_ms);
    while (r < 0 && errno == EINTR);
    if (r < 0 || (r > 0 && (p.revents & POLLNVAL))) return -1;
    return r > 0 ? 1 : 0;
}

int net_no_delay(net_socket s)
{
    int one = 1;
    return setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
}

int net_send_time_limit(net_socket s, int timeout_ms)
{
    timeval tv{};
    tv.tv_sec = timeout_ms / 1000;
    tv.tv_usec = (timeout_ms % 1000) * 1000;
    return setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

int net_send(net_socket s, const void* data, int len)
{
    ssize_t r;
    do r = send(s, data, (size_t)len, MSG_NOSIGNAL);
    while (r < 0 && errno == EINTR);
    return r < 0 ? -1 : (int)r;
}

int net_recv(net_socket s, void* data, int len)
{
    ssize_t r;
    do r = recv(s, data, (size_t)len, 0);
    while (r < 0 && errno == EINTR);
    return r < 0 ? -1 : (int)r;
}

void net_shutdown(net_socket s)
{
    shutdown(s, SHUT_RDWR);
}

void net_close(net_socket s)
{
    if (s >= 0) close(s);
}

net_socket net_listen(int port, int any_interface)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (s < 0) return -1;
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = loopback(port);
    if (any_interface) a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(s, (sockaddr*)&a, sizeof a) != 0 || listen(s, 16) != 0) {
        close(s);
        return -1;
    }
    return s;
}

net_socket net_accept(net_socket listener)
{
    int s;
    do s = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    while (s < 0 && errno == EINTR);
    return s < 0 ? -1 : s;
}
