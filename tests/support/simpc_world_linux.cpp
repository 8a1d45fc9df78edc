/*
 * Runs the simpc host as a child process and talks to it over its socket, with a new connection
 * for each request. start() must come first, since it sets the paths the other methods use. ask()
 * carries the requests of ok(), received() and stop(), while transcript() reads the host's file.
 */
#include "simpc_world.h"

#include <cstdlib>
#include <unistd.h>

#include "platform/sim/simpc_wire.h"

bool simpc_world::start(const std::string& tag)
{
    dir = make_temp_dir(tag);
    socket_path = dir + "/simpc.sock";
    transcript_path = dir + "/transcript.txt";
    if (!host_.start({std::string(QUIBEX_BIN_DIR) + "/simpc", "--socket", socket_path, "serve", "--transcript",
                      transcript_path},
                     dir + "/simpc-out.txt", dir + "/simpc-err.txt"))
        return false;
    // The host counts as up once a connection succeeds; the probe is closed without sending a
    // request.
    bool up = wait_until(
        [&] {
            int fd = wire_connect(socket_path);
            if (fd >= 0) close(fd);
            return fd >= 0;
        },
        10000);
    if (up) setenv("QUIBEX_SIM", socket_path.c_str(), 1);
    return up;
}

void simpc_world::stop()
{
    if (!host_.running()) return;
    ask({"shutdown"});
    host_.stop();
}

std::string simpc_world::ask(const std::vector<std::string>& words)
{
    int fd = wire_connect(socket_path);
    if (fd < 0) return "err no host";
    // This stays the answer when sending the request or reading the first line fails.
    std::string out = "err no reply";
    wire_reader r;
    r.fd = fd;
    std::string line;
    if (wire_send(fd, wire_join(words)) && wire_read_line(r, line, 30000) == 1) {
        out = line;
        std::vector<std::string> w = wire_split(line);
        if (w.size() > 1 && w[0] == "list") {
            long n = std::atol(w[1].c_str());
            // "list 2" reads two more lines; if reading fails earlier, the lines so far are
            // returned.
            for (long i = 0; i < n && wire_read_line(r, line, 30000) == 1; i++) out += "\n" + line;
        }
    }
    close(fd);
    return out;
}

bool simpc_world::ok(const std::vector<std::string>& words)
{
    std::string reply = ask(words);
    return reply.rfind("ok", 0) == 0 || reply.rfind("list", 0) == 0;
}

std::string simpc_world::received(const std::string& socket)
{
    std::vector<std::string> w = wire_split(ask({"received", socket}));
    std::string bytes;
    // An error, or a reply without data, leaves the bytes empty.
    if (w.size() > 1 && w[0] == "ok") wire_unhex(w[1], bytes);
    return bytes;
}

std::vector<transcript_entry> simpc_world::transcript() const
{
    return parse_simpc_transcript(read_file(transcript_path));
}
