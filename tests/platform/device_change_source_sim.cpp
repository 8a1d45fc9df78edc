/*
 * Feeds the window code from a socket pair in place of the host's notification stream. Installing
 * creates the pair and registers the three functions; each send then queues one whole record,
 * which the window's drain reads back.
 */
#include "device_change_source.h"

#include "platform/posix/device_change_source.h"

#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

// Fixed-size notification records over a datagram socket pair: the test writes one end, the
// window's drain reads the other.
static int writer_fd = -1;
static int reader_fd = -1;

static int fake_open(void) { return reader_fd; }

static int fake_read(int fd, device_change* out)
{
    ssize_t n = recv(fd, out, sizeof *out, MSG_DONTWAIT);
    // A packet socket keeps record boundaries, so one receive gives one whole record. Nothing
    // waiting counts as 0, and a closed peer or a short record as -1.
    if (n == (ssize_t)sizeof *out) return 1;
    return n < 0 ? 0 : -1;
}

static void fake_close(int fd) { close(fd); }

static const device_change_source fake = {fake_open, fake_read, fake_close};

void device_change_source_install(void)
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return;
    reader_fd = fds[0];
    writer_fd = fds[1];
    device_change_set_source(&fake);
}

void device_change_send(platform_window*, int event, int devtype, const char* guid, const char* name)
{
    device_change n;
    std::memset(&n, 0, sizeof n);
    n.event = event;
    n.devtype = devtype;
    std::snprintf(n.guid, sizeof n.guid, "%s", guid ? guid : "");
    std::snprintf(n.name, sizeof n.name, "%s", name ? name : "");
    (void)!send(writer_fd, &n, sizeof n, 0);
}

// A record is already in the socket when its send returns, so there is nothing to wait for.
void device_change_finish(void) {}
