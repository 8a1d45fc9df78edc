/*
 * Moves bytes between a test and the simulated board, choosing pty or hidraw on each call from
 * is_tty(). Received bytes pile up in got, which wait_got() refills through take() on each poll
 * until it is long enough.
 */
#include "board_end.h"

#include "tests/support/child_process.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

void board_end::send(const std::string& bytes)
{
    if (is_tty()) {
        int fd = r.m.tty_master(socket);
        size_t at = 0;
        // A full pty accepts only part of the data, so at advances by what was written; the try
        // limit keeps a stalled reader from hanging the test.
        for (int tries = 0; at < bytes.size() && tries < 1000; ++tries) {
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, 100) != 1) continue;
            ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
            if (n > 0) at += (size_t)n;
        }
        return;
    }
    testbed::HidrawNode& h = r.serial_hid(socket);
    for (size_t at = 0; at < bytes.size(); at += 64) {
        std::string report = bytes.substr(at, 64);
        report.resize(64, '\0');
        h.queue_report(report);
    }
}

void board_end::take()
{
    if (is_tty()) {
        int fd = r.m.tty_master(socket);
        char buf[4096];
        for (int i = 0; i < 1000; ++i) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 0) != 1 || !(p.revents & POLLIN)) break;
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, (size_t)n);
        }
        return;
    }
    // An output report: the report number (0) first, then the payload padded with zeros.
    std::vector<std::string> reports = r.serial_hid(socket).written();
    // reports_taken_ persists between calls, so a report already added to got is not added twice.
    for (; reports_taken_ < reports.size(); ++reports_taken_) {
        const std::string& rep = reports[reports_taken_];
        size_t end = rep.find_last_not_of('\0');
        // For 00 41 42 00, end is 2 and substr(1, 2) yields 41 42.
        if (end != std::string::npos && end >= 1) got += rep.substr(1, end);
    }
}

bool board_end::wait_got(size_t n, int ms)
{
    return wait_until([&] {
        take();
        return got.size() >= n;
    }, ms);
}

std::string pattern(size_t n, bool for_hid, unsigned seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        unsigned v = (unsigned)((i * 7 + seed) % 256);
        // With seed 0, i = 0 gives 0 and becomes 1, since take() would trim a trailing zero.
        if (for_hid && v == 0) v = 1;
        s[i] = (char)v;
    }
    return s;
}
