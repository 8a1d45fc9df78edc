// simpc: the simulated PC. "simpc serve" runs the host of one world; every other command is
// sent to a running host and its answer printed (see README.md).
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/sim/simpc_wire.h"
#include "server.h"

// Either runs the host or acts as a client that sends one command and prints one answer. The
// command's words are joined into a single wire line, and the first word of the reply decides how
// the rest is printed. Exit status is 0 for success, 1 for a failed command or connection, and 2
// for wrong usage.
static int usage()
{
    std::fputs("usage: simpc [--socket PATH] serve [--transcript FILE]\n"
               "       simpc [--socket PATH] COMMAND ARGS...   (see sim/simpc/README.md)\n",
               stderr);
    return 2;
}

int main(int argc, char** argv)
{
    std::string socket_path = simpc_socket_path();
    int i = 1;
    // Taken only as the first argument and only with a value after it; otherwise the word is
    // treated as the command.
    if (i + 1 < argc && std::strcmp(argv[i], "--socket") == 0) {
        socket_path = argv[i + 1];
        i += 2;
    }
    if (i >= argc) return usage();
    std::vector<std::string> words(argv + i, argv + argc);
    if (words[0] == "serve") {
        std::string transcript;
        if (words.size() == 3 && words[1] == "--transcript") transcript = words[2];
        else if (words.size() != 1) return usage();
        return simpc::serve(socket_path, transcript);
    }
    int fd = wire_connect(socket_path);
    if (fd < 0) {
        std::fprintf(stderr, "simpc: no host at %s\n", socket_path.c_str());
        return 1;
    }
    if (!wire_send(fd, wire_join(words))) return 1;
    wire_reader r;
    r.fd = fd;
    std::string line;
    if (wire_read_line(r, line, -1) != 1) {
        std::fprintf(stderr, "simpc: the host closed the connection\n");
        return 1;
    }
    std::vector<std::string> reply = wire_split(line);
    if (reply.empty() || reply[0] == "err") {
        std::string msg;
        for (size_t k = 1; k < reply.size(); k++) msg += (k > 1 ? " " : "") + reply[k];
        std::fprintf(stderr, "simpc: %s\n", msg.c_str());
        return 1;
    }
    if (reply[0] == "list") {
        // "list 3" announces three more lines on the same connection. Reading stops early if the
        // host goes away.
        long n = reply.size() > 1 ? std::atol(reply[1].c_str()) : 0;
        for (long k = 0; k < n && wire_read_line(r, line, -1) == 1; k++) std::printf("%s\n", line.c_str());
        return 0;
    }
    if (words[0] == "received" && reply.size() > 1) {
        // The bytes go out raw with no newline added, so the output can be compared or piped
        // exactly.
        std::string bytes;
        if (wire_unhex(reply[1], bytes)) std::fwrite(bytes.data(), 1, bytes.size(), stdout);
        return 0;
    }
    for (size_t k = 1; k < reply.size(); k++) std::printf("%s%s", k > 1 ? " " : "", reply[k].c_str());
    if (reply.size() > 1) std::printf("\n");
    return 0;
}
