// The IDE client's end of the pluggable monitor's data link, for the end-to-end tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

// The client's end of the data link: a listener on 127.0.0.1, then the accepted connection.
struct client_link {
    int listener = -1, conn = -1;
    int port = 0;
    client_link()
    {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(listener, (sockaddr*)&a, sizeof a) == 0 && listen(listener, 4) == 0 &&
            getsockname(listener, (sockaddr*)&a, &len) == 0)
            port = ntohs(a.sin_port);
    }
    ~client_link()
    {
        drop();
        if (listener >= 0) close(listener);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port); }
    // Accepts the monitor's connection, in place of any earlier one.
    bool accept_within(int ms)
    {
        drop();
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, ms) != 1) return false;
        conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        return conn >= 0;
    }
    bool send_all(const std::string& bytes) { return ::send(conn, bytes.data(), bytes.size(), MSG_NOSIGNAL) == (ssize_t)bytes.size(); }
    // Reads until n bytes came, the link ended, or ms passed without a byte.
    std::string read(size_t n, int ms = 10000)
    {
        std::string got;
        char buf[65536];
        while (got.size() < n) {
            pollfd p{conn, POLLIN, 0};
            if (poll(&p, 1, ms) != 1) break;
            ssize_t r = recv(conn, buf, sizeof buf, 0);
            if (r <= 0) break;
            got.append(buf, (size_t)r);
        }
        return got;
    }
    // The monitor closed its end: a read gives 0 within ms.
    bool ended_within(int ms)
    {
        pollfd p{conn, POLLIN, 0};
        char c;
        return poll(&p, 1, ms) == 1 && recv(conn, &c, 1, 0) == 0;
    }
    void drop()
    {
        if (conn >= 0) close(conn);
        conn = -1;
    }
};
