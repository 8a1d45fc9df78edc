// platform/net.h - IPv4 stream sockets on the loopback interface (Windows Sockets).
#pragma once

// A socket is a small non-negative number; -1 is none (INVALID_SOCKET maps to -1).
typedef int net_socket;

// WSAStartup(MAKEWORD(2,0)). On Linux this also makes a peer that closed a socket or pipe
// give a failed send or write instead of a signal (SIGPIPE ignored). 1 on success.
int net_startup(void);

// socket(AF_INET, SOCK_STREAM, IPPROTO_TCP); -1 on failure.
net_socket net_tcp_socket(void);

// connect() to 127.0.0.1:port. 1 when connected.
int net_connect_loopback(net_socket s, int port);

// select() for readability with a time limit (whole seconds and the remaining microseconds).
// 1 readable (or closed by the peer), 0 time limit reached, -1 the wait failed.
int net_wait_readable(net_socket s, int timeout_ms);
// select() for writability with a time limit: 1 when a send would take bytes without blocking
// (or fail at once: the link is gone), 0 time limit reached, -1 the wait failed.
int net_wait_writable(net_socket s, int timeout_ms);

// setsockopt(TCP_NODELAY): small sends leave at once instead of waiting for the peer's ACK.
// 1 on success.
int net_no_delay(net_socket s);

// setsockopt(SO_SNDTIMEO): a send that cannot hand over its bytes within timeout_ms ends
// with what it took (or -1) instead of blocking for as long as the peer does not read.
// 1 on success.
int net_send_time_limit(net_socket s, int timeout_ms);

// send() of len bytes in one call: bytes accepted, or -1.
int net_send(net_socket s, const void* data, int len);

// recv() of at most len bytes: bytes received, 0 when the peer closed the link, -1 on error.
int net_recv(net_socket s, void* data, int len);

// shutdown(SD_BOTH).
void net_shutdown(net_socket s);

// closesocket().
void net_close(net_socket s);

// Server side, for the stand-in Loader and tests: a listening socket bound to 127.0.0.1
// (or to all interfaces when any_interface is 1) at port. On Windows SO_EXCLUSIVEADDRUSE is
// set, so a second listener on the port is refused rather than sharing it; on Linux
// SO_REUSEADDR, which there gives the same refusal and only lets a port left in TIME_WAIT be
// bound again. -1 on failure.
net_socket net_listen(int port, int any_interface);

// accept(); -1 on failure.
net_socket net_accept(net_socket listener);
