// Both builds: the clocks and the timer request, and a loopback link's readiness waits, on
// the real operating system (under Wine for the Windows build).
#include "platform/clock.h"
#include "platform/net.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace {

TEST(Clock, EveryClockAgreesWithTheSystemsAndAdvancesAcrossASleep)
{
    ASSERT_EQ(precise_clock_bind(), 1);
    EXPECT_EQ(timer_request_1ms(), 1) << "winmm's timeBeginPeriod is there";

    const long long unix_to_1601_s = 11644473600LL;
    long long now_s = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
    unsigned long long precise0 = precise_clock_read(), sec = 0;
    unsigned usec = 1000000;
    system_time_read(&sec, &usec);
    EXPECT_LT(usec, 1000000u);
    EXPECT_NEAR((double)sec, (double)now_s, 5);
    EXPECT_NEAR((double)(precise0 / 10000000ULL), (double)(now_s + unix_to_1601_s), 5);

    long long frequency = perf_frequency();
    ASSERT_GT(frequency, 0);
    long long count0 = perf_counter();
    platform_sleep_ms(50);
    // A sleep lasts at least what it was asked for; nothing here bounds it from above.
    EXPECT_GE(precise_clock_read() - precise0, 40ULL * 10000ULL);
    EXPECT_GE((perf_counter() - count0) * 1000 / frequency, 40);
}

// A listener on the first free port of a few, with a connected client and the accepted end.
struct loopback_link {
    net_socket listener = -1, client = -1, server = -1;
    loopback_link()
    {
        net_startup();
        for (int port = 47311; port < 47331 && listener < 0; ++port) {
            listener = net_listen(port, 0);
            if (listener < 0) continue;
            client = net_tcp_socket();
            if (client < 0 || !net_connect_loopback(client, port)) return;
            server = net_accept(listener);
        }
    }
    ~loopback_link()
    {
        for (net_socket s : {client, server, listener}) net_close(s);
    }
};

TEST(Net, AWriteWaitSaysWhenTheLinkTakesBytesAndWhenItIsFull)
{
    loopback_link l;
    ASSERT_GE(l.server, 0) << "no loopback link";
    EXPECT_EQ(net_wait_writable(l.client, 1000), 1) << "a fresh link takes bytes";
    EXPECT_EQ(net_wait_readable(l.server, 0), 0);

    // Fill the link while the peer does not read; every send is bounded by its time limit and
    // the loop by a count.
    ASSERT_EQ(net_send_time_limit(l.client, 2000), 1);
    std::vector<char> piece(16384, 'q');
    long long sent = 0;
    int full = 0;
    for (int i = 0; i < 4096 && !full; ++i) {
        full = net_wait_writable(l.client, 0) == 0;
        if (!full) {
            int n = net_send(l.client, piece.data(), (int)piece.size());
            ASSERT_GT(n, 0);
            sent += n;
        }
    }
    ASSERT_TRUE(full) << "the link never filled after " << sent << " bytes";
    EXPECT_EQ(net_wait_readable(l.server, 1000), 1);

    // Draining the peer makes room again.
    long long drained = 0;
    int ready = 0;
    for (int i = 0; i < 100000 && drained < sent && !ready; ++i) {
        int n = net_recv(l.server, piece.data(), (int)piece.size());
        ASSERT_GT(n, 0);
        drained += n;
        ready = net_wait_writable(l.client, 0) == 1;
    }
    EXPECT_TRUE(ready || net_wait_writable(l.client, 1000) == 1);

    net_close(l.server);
    l.server = -1;
    EXPECT_EQ(net_wait_writable(l.client, 1000), 1) << "a link the peer closed ends a wait at once";
}

}  // namespace
