// The wire between the simulated PC's host and its clients.
#include "simpc_wire.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// Moves lines of escaped words, and descriptors beside them, over a Unix stream socket. A sender
// joins words with wire_join and passes the line to wire_send, which adds the line end. On the
// other side read_some appends incoming bytes to the reader's buffer, wire_take_line cuts complete
// lines from it, and wire_split restores the words. Part of a line stays in the buffer until the
// rest arrives, so one reader must serve a stream for its whole life.
std::string simpc_socket_path(void)
{
    const char* env = std::getenv("QUIBEX_SIM");
    if (env && *env) return env;
    char buf[64];
    std::snprintf(buf, sizeof buf, "/tmp/quibex-simpc-%u.sock", (unsigned)getuid());
    return buf;
}

int wire_connect(const std::string& path)
{
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The path and its terminator must both fit in sun_path; a longer one is refused here, since
    // cutting it would name another socket.
    if (path.size() >= sizeof a.sun_path) return -1;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, (sockaddr*)&a, sizeof a) != 0) {
        close(fd);
        return -1;
    }
    // Only a host of this user's own: a socket under /tmp could be anybody's.
    ucred peer{};
    socklen_t len = sizeof peer;
    // The kernel supplies the peer's user id, so the host cannot choose what is reported. A failed
    // lookup counts as a mismatch.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != getuid()) {
        close(fd);
        return -1;
    }
    return fd;
}

// Blanks and line ends separate words and lines, and '%' starts an escape, so none of them may
// appear as they are. Bytes from 0x7f up are escaped too.
static bool plain_byte(unsigned char c) { return c > 0x20 && c < 0x7f && c != '%'; }

std::string wire_escape(const std::string& word)
{
    std::string out;
    for (unsigned char c : word) {
        if (plain_byte(c)) {
            out += (char)c;
        } else {
            char b[4];
            std::snprintf(b, sizeof b, "%%%02X", c);
            out += b;
        }
    }
    // wire_split drops empty words, which would shift the words after them. The mark cannot clash
    // with real data: a zero byte gives "%00", and a '%' after it would give "%25".
    if (out.empty()) out = "%00%"; // an empty word still takes its place
    return out;
}

static int hexval(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string wire_unescape(const std::string& word)
{
    if (word == "%00%") return "";
    std::string out;
    for (size_t i = 0; i < word.size(); i++) {
        // "%41" gives 4 * 16 + 1 = 65, the letter A. A '%' without two hex digits after it is kept
        // as it stands.
        if (word[i] == '%' && i + 2 < word.size() + 0 && hexval(word[i + 1]) >= 0 &&
            hexval(word[i + 2]) >= 0) {
            out += (char)(hexval(word[i + 1]) * 16 + hexval(word[i + 2]));
            i += 2;
        } else {
            out += word[i];
        }
    }
    return out;
}

std::vector<std::string> wire_split(const std::string& line)
{
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') i++;
        size_t j = i;
        while (j < line.size() && line[j] != ' ') j++;
        // The line is split before unescaping, so a blank that came as "%20" stays inside its
        // word. Repeated blanks make no empty words.
        if (j > i) words.push_back(wire_unescape(line.substr(i, j - i)));
        i = j;
    }
    return words;
}

std::string wire_join(const std::vector<std::string>& words)
{
    std::string line;
    for (const std::string& w : words) {
        if (!line.empty()) line += ' ';
        line += wire_escape(w);
    }
    return line;
}

std::string wire_hex(const void* data, size_t len)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    const unsigned char* p = (const unsigned char*)data;
    for (size_t i = 0; i < len; i++) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

bool wire_unhex(const std::string& hex, std::string& out)
{
    out.clear();
    // Each byte takes two digits, so an odd length is malformed. A bad digit further on also gives
    // false, with the bytes before it already in out.
    if (hex.size() % 2) return false;
    for (size_t i = 0; i < hex.size(); i += 2) {
        int h = hexval(hex[i]), l = hexval(hex[i + 1]);
        if (h < 0 || l < 0) return false;
        out += (char)(h * 16 + l);
    }
    return true;
}

bool wire_send(int fd, const std::string& line, int fd_to_pass)
{
    std::string data = line + "\n";
    size_t sent = 0;
    while (sent < data.size()) {
        iovec iov{(void*)(data.data() + sent), data.size() - sent};
        msghdr m{};
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(int))];
        // The descriptor goes with the first piece only; when a long line needs several sends,
        // repeating it would hand the peer duplicates.
        if (fd_to_pass >= 0 && sent == 0) {
            m.msg_control = ctrl;
            m.msg_controllen = sizeof ctrl;
            cmsghdr* c = CMSG_FIRSTHDR(&m);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(c), &fd_to_pass, sizeof(int));
        }
        // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE could end the
        // program.
        ssize_t n = sendmsg(fd, &m, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                // A peer that takes nothing for seconds is given up.
                pollfd p{fd, POLLOUT, 0};
                if (poll(&p, 1, 2000) <= 0) return false;
                continue;
            }
            return false;
        }
        sent += (size_t)n;
    }
    return true;
}

static int read_some(wire_reader& r)
{
    char chunk[4096];
    iovec iov{chunk, sizeof chunk};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(int) * 4)];
    m.msg_control = ctrl;
    m.msg_controllen = sizeof ctrl;
    // MSG_DONTWAIT returns at once even on a blocking socket, so the waiting is left to the
    // callers. Returns 1 for data, 0 for nothing now and -1 for the end or a failure.
    ssize_t n = recvmsg(r.fd, &m, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0) return (errno == EAGAIN || errno == EINTR) ? 0 : -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        int count = (int)((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
        for (int i = 0; i < count; i++) {
            int got;
            std::memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
            // The reader keeps one descriptor, and whoever takes it must set passed_fd back to -1,
            // or the next one to arrive is closed. Closing the extras keeps them from leaking.
            if (r.passed_fd < 0) r.passed_fd = got;
            else close(got);
        }
    }
    if (n == 0) return -1;
    r.buf.append(chunk, (size_t)n);
    return 1;
}

bool wire_fill(wire_reader& r, size_t max_bytes)
{
    size_t start = r.buf.size();
    // The limit is tested before each read of up to 4096 bytes, so the last read may go past it.
    while (r.buf.size() - start < max_bytes) {
        int got = read_some(r);
        if (got < 0) return false;
        if (got == 0) return true;
    }
    return true;
}

bool wire_take_line(wire_reader& r, std::string& line)
{
    size_t nl = r.buf.find('\n');
    if (nl == std::string::npos) return false;
    line = r.buf.substr(0, nl);
    r.buf.erase(0, nl + 1);
    return true;
}

int wire_read_line(wire_reader& r, std::string& line, int timeout_ms)
{
    for (;;) {
        // The buffer comes first: an earlier read may have brought several lines, and poll would
        // not report those already taken from the socket.
        if (wire_take_line(r, line)) return 1;
        pollfd p{r.fd, POLLIN, 0};
        // The timeout covers each wait for more bytes, not the whole line, so a line that arrives
        // in pieces may take longer.
        int rc = poll(&p, 1, timeout_ms);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return -1;
        if (rc == 0) return 0;
        if (read_some(r) < 0) return wire_take_line(r, line) ? 1 : -1;
    }
}
