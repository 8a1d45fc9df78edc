/*
 * Wraps Winsock TCP sockets for IPv4, with connections going to the loopback address. net_startup
 * must succeed before the other calls. A client creates a socket and connects it, while a server
 * gets its sockets from net_listen and net_accept; both then share the wait, send and receive
 * calls. Functions that return a socket or a byte count give -1 on failure.
 */
#include "../net.h"

#include <winsock2.h>
#include <windows.h>

int net_startup(void)
{
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 0), &data) == 0;
}

net_socket net_tcp_socket(void)
{
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    return s == INVALID_SOCKET ? -1 : (net_socket)s;
}

static sockaddr_in loopback(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((u_short)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

int net_connect_loopback(net_socket s, int port)
{
    sockaddr_in a = loopback(port);
    return connect((SOCKET)s, (sockaddr*)&a, sizeof a) == 0;
}

int net_wait_readable(net_socket s, int timeout_ms)
{
    fd_set set;
    FD_ZERO(&set);
    FD_SET((SOCKET)s, &set);
    timeval tv;
    // Splits milliseconds for select: 1500 becomes 1 s and 500000 us.
    tv.tv_sec = timeout_ms / 1000;
    tv.tv_usec = (timeout_ms % 1000) * 1000;
    int r = select(0, &set, nullptr, nullptr, &tv);
    if (r == SOCKET_ERROR) return -1;
    return r > 0 ? 1 : 0;
}

// Returns 1 when the socket is writable or has failed, so 1 alone does not prove that a connect
// succeeded.
int net_wait_writable(net_socket s, int timeout_ms)
{
    fd_set set, failed;
    FD_ZERO(&set);
    FD_SET((SOCKET)s, &set);
    // Winsock reports a failed non-blocking connect in the exception set, not the write set;
    // without it the wait would run to its timeout.
    FD_ZERO(&failed);
    FD_SET((SOCKET)s, &failed);
    timeval tv;
    tv.tv_sec = timeout_ms / 1000;
    tv.tv_usec = (timeout_ms % 1000) * 1000;
    int r = select(0, nullptr, &set, &failed, &tv);
    if (r == SOCKET_ERROR) return -1;
    return r > 0 ? 1 : 0;
}

int net_no_delay(net_socket s)
{
    BOOL one = TRUE;
    return setsockopt((SOCKET)s, IPPROTO_TCP, TCP_NODELAY, (const char*)&one, sizeof one) == 0;
}

int net_send_time_limit(net_socket s, int timeout_ms)
{
    // Winsock takes this limit as a DWORD of milliseconds, not as a timeval.
    DWORD ms = (DWORD)timeout_ms;
    return setsockopt((SOCKET)s, SOL_SOCKET, SO_SNDTIMEO, (const char*)&ms, sizeof ms) == 0;
}

int net_send(net_socket s, const void* data, int len)
{
    int r = send((SOCKET)s, (const char*)data, len, 0);
    return r == SOCKET_ERROR ? -1 : r;
}

// Returns 0 when the peer has closed its sending side, which differs from the -1 of an error.
int net_recv(net_socket s, void* data, int len)
{
    int r = recv((SOCKET)s, (char*)data, len, 0);
    return r == SOCKET_ERROR ? -1 : r;
}

void net_shutdown(net_socket s)
{
    shutdown((SOCKET)s, SD_BOTH);
}

void net_close(net_socket s)
{
    // The test lets the -1 of a failed open be passed in.
    if (s >= 0) closesocket((SOCKET)s);
}

net_socket net_listen(int port, int any_interface)
{
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return -1;
    // Exclusive use, so a second stand-in Loader cannot share the port silently.
    BOOL one = TRUE;
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, (const char*)&one, sizeof one);
    sockaddr_in a = loopback(port);
    // Replaces the loopback address, so other machines can connect as well.
    if (any_interface) a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(s, (sockaddr*)&a, sizeof a) != 0 || listen(s, 16) != 0) {
        closesocket(s);
        return -1;
    }
    return (net_socket)s;
}

net_socket net_accept(net_socket listener)
{
    SOCKET s = accept((SOCKET)listener, nullptr, nullptr);
    return s == INVALID_SOCKET ? -1 : (net_socket)s;
}
