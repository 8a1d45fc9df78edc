// A fresh, unconnected Loader link for each test, with a run log that is empty.
#pragma once

#include "tests/support/fresh_link.h"
#include "platform/net.h"
#include "runtime/loader_link.h"
#include "runtime/run_log.h"
#include "runtime/tool.h"
#include "tests/support/scripted_peer.h"

#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

template <class Pred> bool wait_until_true(Pred pred, int timeout_ms = 5000)
{
    for (int waited = 0; waited < timeout_ms; waited += 5) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

inline bool wait_for_links(const scripted_peer& peer, int n)
{
    return wait_until_true([&] { return peer.links() >= n; });
}

struct LinkTest : ::testing::Test {
    void SetUp() override
    {
        net_startup();
        reset();
    }
    void TearDown() override { reset(); }
    static void reset() { reset_loader_link(); }
};

// A peer that greets as a Loader of the given version, then runs the rest of the script.
inline std::function<void(int)> greeting_then(const std::string& greeting,
                                              std::function<void(int)> rest = nullptr)
{
    return [greeting, rest](int s) {
        peer_send(s, greeting);
        if (rest) rest(s);
    };
}
