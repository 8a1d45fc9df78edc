// The stand-in Loader's links and control channel against peers that stall, flood or crowd in:
// each costs only itself, and a fresh tool is greeted and answered all the while.
#include "loader_e2e.h"

#include <fcntl.h>
#include <fstream>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const int control_port = 7001;

// A fresh connection on port is answered: the greeting on a link, "Ok" on the control channel.
bool answered(int port)
{
    int s = raw_link(port);
    if (s < 0) return false;
    std::string line;
    bool ok = port == 3149 ? peer_read_line(s, line, 10000) && line.rfind("Quibex Loader", 0) == 0
                           : peer_send(s, "busy 0\n") && peer_read_line(s, line, 10000) && line == "Ok";
    net_close(s);
    return ok;
}

long threads_of(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Threads:", 0) == 0) return std::atol(line.c_str() + 8);
    return -1;
}

TEST_F(LoaderE2E, StalledFloodingAndCrowdingPeersCostOnlyThemselves)
{
    ASSERT_TRUE(sim.start({"--control-port", std::to_string(control_port)}));
    for (int port : {3149, control_port}) {
        SCOPED_TRACE(port == 3149 ? "link" : "control channel");
        long threads = threads_of(sim.child.pid());

        // Stalled: requests without end, never a reply read.
        int stalled = raw_link(port);
        ASSERT_GE(stalled, 0);
        fcntl(stalled, F_SETFL, O_NONBLOCK);
        std::string asks;
        for (int i = 0; i < 1000; i++) asks += port == 3149 ? "status\n" : "busy 0\n";
        for (int round = 0; round < 200; round++)
            if (send(stalled, asks.data(), asks.size(), MSG_NOSIGNAL) < 0) pause_ms(5);
        EXPECT_TRUE(answered(port)) << "while a peer stalls";

        // Flooding: one line that never ends is cut off long before it is all sent.
        int flood = raw_link(port);
        ASSERT_GE(flood, 0);
        timeval limit{20, 0};
        setsockopt(flood, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        std::string chunk(65536, 'x');
        size_t sent = 0;
        while (sent < (16u << 20)) {
            ssize_t n = send(flood, chunk.data(), chunk.size(), MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += (size_t)n;
        }
        EXPECT_LT(sent, 8u << 20) << "the Loader took " << sent << " bytes of one line";
        net_close(flood);
        EXPECT_TRUE(answered(port)) << "after a flood";

        // A crowd: many peers connected and silent at once.
        std::vector<int> crowd;
        for (int i = 0; i < 200; i++) {
            int s = raw_link(port);
            if (s >= 0) crowd.push_back(s);
        }
        EXPECT_EQ(crowd.size(), 200u);
        EXPECT_TRUE(answered(port)) << "with a crowd connected";

        // Gone, every one of them leaves nothing behind.
        for (int s : crowd) net_close(s);
        net_close(stalled);
        EXPECT_TRUE(wait_until([&] { return threads_of(sim.child.pid()) <= threads; }, 20000))
            << threads_of(sim.child.pid()) << " threads, " << threads << " before";
    }
}

}  // namespace
