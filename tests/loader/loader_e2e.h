// End-to-end tests of the runtime's Loader link against a stand-in Loader process: a fresh,
// unconnected link and an empty run log for each test.
#pragma once

#include "tests/support/fresh_link.h"
#include "platform/net.h"
#include "runtime/loader_link.h"
#include "runtime/loader_status.h"
#include "runtime/run_log.h"
#include "runtime/tool.h"
#include "tests/support/loadersim_child.h"
#include "tests/support/scripted_peer.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

struct LoaderE2E : ::testing::Test {
    loadersim_run sim;

    void SetUp() override
    {
        net_startup();
        reset_link();
    }
    void TearDown() override { reset_link(); }
    static void reset_link() { reset_loader_link(); }
    // Sends one command on the runtime's link and waits for "Ok".
    static int command_ok(const std::string& cmd)
    {
        return loader_send((cmd + "\n").c_str()) && loader_read_ok();
    }
    // The transcript once n events of kind have arrived.
    std::vector<loader_event> events_after(const std::string& kind, size_t n = 1, int link = -1,
                                           int timeout_ms = 5000)
    {
        EXPECT_TRUE(sim.wait_for(kind, n, link, timeout_ms)) << "waiting for " << n << " " << kind;
        return sim.events();
    }
};

// A raw link to the Loader, for bytes the runtime would never send. -1 when it failed.
inline int raw_link(int port = 3149)
{
    int s = net_tcp_socket();
    if (s >= 0 && !net_connect_loopback(s, port)) {
        net_close(s);
        s = -1;
    }
    return s;
}
