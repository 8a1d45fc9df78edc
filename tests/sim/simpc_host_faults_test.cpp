// The simulated PC's host against what can go wrong around it: boards unplugged while their
// timers are pending, clients that stop reading, send endless lines or come in crowds.
#include "tests/support/child_process.h"
#include "tests/support/simpc_world.h"

#include "platform/device_file.h"
#include "platform/devtree.h"
#include "platform/device_lists.h"
#include "platform/sim/simpc_wire.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A board unplugged while its trip to the bootloader (or back) is pending: the host stays up,
// and the board plugged next at the same socket is left alone by the old board's timers.
TEST(SimpcHostFaults, AnUnpluggedBoardsPendingTimersDieWithIt)
{
    struct step_case {
        const char* name;
        std::vector<std::vector<std::string>> before_unplug;
    };
    const step_case cases[] = {
        {"leave pending", {{"reboot", "3"}}},
        {"return pending", {{"reboot", "3"}, {"wait", "absent", "3", "timeout=5000"}}},
        {"run pending", {{"reboot", "3"}, {"wait", "bootloader", "3", "timeout=5000"}, {"run", "3"}}},
    };
    for (const step_case& c : cases) {
        SCOPED_TRACE(c.name);
        simpc_world w;
        ASSERT_TRUE(w.start("simpc-timers"));
        ASSERT_EQ(w.ask({"plug", "3", "pid=0x0483", "leave_delay=150", "reboot_delay=150"}), "ok");
        for (const auto& words : c.before_unplug) ASSERT_EQ(w.ask(words), "ok") << words[0];
        ASSERT_EQ(w.ask({"unplug", "3"}), "ok");
        ASSERT_EQ(w.ask({"plug", "3", "pid=0x0483", "leave_delay=150", "reboot_delay=150"}), "ok");
        pause_ms(600); // every timer of the first board is due by now
        EXPECT_EQ(w.ask({"tree"}).rfind("list", 0), 0u) << "the host is still serving";
        EXPECT_EQ(w.ask({"wait", "app", "3", "timeout=100"}), "ok") << "the new board stays in its application";
        auto plugged = transcript_select(w.transcript(), {{"what", "plugged"}, {"at", "3"}});
        auto departed = transcript_select(w.transcript(), {{"what", "departed"}, {"at", "3"}});
        auto arrived = transcript_select(w.transcript(), {{"what", "arrived"}, {"at", "3"}});
        EXPECT_EQ(plugged.size(), 2u);
        EXPECT_EQ(arrived.back().get("pid"), "0x0483");
        size_t first_unplug = 0;
        auto all = w.transcript();
        for (size_t i = 0; i < all.size(); i++)
            if (all[i].what() == "unplugged") first_unplug = i;
        for (size_t i = first_unplug; i < all.size(); i++)
            EXPECT_NE(all[i].what(), "departed") << "the new board was taken off the bus: " << all[i].line;
    }
}

// Reads from a client's connection until the host ends it; false when it is still open after
// timeout_ms. The bytes read are counted in *got.
bool ended_by_host(int fd, int timeout_ms, size_t* got)
{
    char buf[65536];
    for (int waited = 0; waited < timeout_ms;) {
        pollfd p{fd, POLLIN, 0};
        int rc = poll(&p, 1, 100);
        if (rc == 0) {
            waited += 100;
            continue;
        }
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
        if (n > 0) *got += (size_t)n;
    }
    return false;
}

// A client that sends requests and never reads the replies: everybody else is served all the
// while, and the client is dropped once its replies have waited long enough.
TEST(SimpcHostFaults, AClientThatNeverReadsFreezesNobody)
{
    simpc_world w;
    ASSERT_TRUE(w.start("simpc-stall"));
    for (const char* socket : {"1", "2", "3", "4"}) ASSERT_EQ(w.ask({"plug", socket, "pid=0x0483"}), "ok");
    int greedy = wire_connect(w.socket_path);
    ASSERT_GE(greedy, 0);
    int small = 4096;
    setsockopt(greedy, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    fcntl(greedy, F_SETFL, O_NONBLOCK);
    // Far more replies than the socket holds: a host that waits on each one is stuck for minutes.
    std::string requests;
    for (int i = 0; i < 2000; i++) requests += "tree\n";
    size_t sent = 0;
    for (int tries = 0; sent < requests.size() && tries < 500; tries++) {
        ssize_t n = send(greedy, requests.data() + sent, requests.size() - sent, MSG_NOSIGNAL);
        if (n > 0) sent += (size_t)n;
        else pause_ms(10);
    }
    ASSERT_GT(sent, 0u);

    for (int i = 0; i < 5; i++) {
        std::string tree = w.ask({"tree"});
        EXPECT_EQ(tree.rfind("list", 0), 0u) << "round " << i << ": " << tree.substr(0, 80);
    }
    EXPECT_EQ(w.ask({"unplug", "2"}), "ok");
    EXPECT_EQ(w.ask({"wait", "absent", "2", "timeout=2000"}), "ok");

    // Untouched for longer than the host's drain bound (5 s), the client is gone: it finds the
    // replies that made it out and then the end.
    pause_ms(8000);
    size_t got = 0;
    EXPECT_TRUE(ended_by_host(greedy, 20000, &got)) << "the stalled client is dropped";
    close(greedy);
    EXPECT_EQ(w.ask({"tree"}).rfind("list", 0), 0u);
}

// A request line that never ends is cut off at the host's bound: the client is dropped long
// before it has sent it all, and the host goes on serving.
TEST(SimpcHostFaults, ARequestLineWithoutEndIsCutOff)
{
    simpc_world w;
    ASSERT_TRUE(w.start("simpc-flood"));
    int flood = wire_connect(w.socket_path);
    ASSERT_GE(flood, 0);
    timeval limit{20, 0};
    setsockopt(flood, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    const size_t total = 16u << 20;
    std::string chunk(65536, 'x');
    size_t sent = 0;
    while (sent < total) {
        ssize_t n = send(flood, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += (size_t)n;
    }
    EXPECT_LT(sent, total / 2) << "the host took " << sent << " bytes of one line";
    close(flood);
    EXPECT_EQ(w.ask({"tree"}).rfind("list", 0), 0u);
}

// The node of the first USB device interface whose path holds text; 0 when none.
devnode usb_node(const std::string& text)
{
    device_list* list = device_interfaces_present(DEVICE_IFACE_USB_DEVICE);
    devnode found = 0;
    char detail[1024];
    for (int i = 0; list && !found && device_list_interface(list, i); i++) {
        const char* path = nullptr;
        devnode node = 0;
        if (device_interface_detail(list, i, detail, sizeof detail, &path, &node, nullptr) &&
            std::string(path).find(text) != std::string::npos)
            found = node;
    }
    if (list) device_list_close(list);
    return found;
}

long address_of(devnode node, unsigned* address)
{
    unsigned len = sizeof *address;
    return devtree_get_property(node, DEVTREE_PROP_ADDRESS, address, &len);
}

// A program keeps the answers of tree queries while the world stands still: every change
// (a fault, a board leaving, the host ending) is seen by the very next query.
TEST(SimpcHostFaults, KeptAnswersFollowEveryChangeOfTheWorld)
{
    simpc_world w;
    ASSERT_TRUE(w.start("simpc-kept"));
    ASSERT_EQ(w.ask({"plug", "2", "hub"}), "ok");
    ASSERT_EQ(w.ask({"plug", "2.3", "pid=0x0483"}), "ok");
    devnode board = usb_node("pid_0483");
    ASSERT_NE(board, 0u);
    devnode hub = 0;
    ASSERT_EQ(devtree_parent(board, &hub), 1);
    unsigned address = 0;
    ASSERT_EQ(address_of(board, &address), 0);
    EXPECT_EQ(address, 3u);
    ASSERT_EQ(address_of(board, &address), 0) << "asked again, the same";

    ASSERT_EQ(w.ask({"fault", "2.3", "address"}), "ok");
    EXPECT_NE(address_of(board, &address), 0) << "a fault set by another client counts at once";
    ASSERT_EQ(w.ask({"fault", "clear"}), "ok");
    EXPECT_EQ(address_of(board, &address), 0);

    ASSERT_EQ(w.ask({"unplug", "2.3"}), "ok");
    EXPECT_NE(address_of(board, &address), 0) << "the board's node has gone";
    devnode child = 0;
    EXPECT_EQ(devtree_child(hub, &child), 0) << "the hub has no child left";

    w.stop();
    EXPECT_NE(address_of(hub, &address), 0) << "without a host no node answers";
}

// A board printing on a timer while its port is open, opened and closed a few times: the host
// ends holding nothing it allocated (the leak check of the sanitizer build reads its stderr).
TEST(SimpcHostFaults, PrintTimersLeaveNothingBehind)
{
    simpc_world w;
    ASSERT_TRUE(w.start("simpc-print"));
    ASSERT_EQ(w.ask({"plug", "3", "pid=0x0483", "com=9"}), "ok");
    ASSERT_EQ(w.ask({"mode", "3", "print", "tick", "every=10"}), "ok");
    for (int i = 0; i < 3; i++) {
        device_file* f = device_open("COM9", 0, 0);
        ASSERT_NE(f, nullptr);
        pause_ms(50);
        device_close(f);
        ASSERT_EQ(w.ask({"wait", "closed", "3", "timeout=5000"}), "ok");
    }
    w.stop();
    std::string err = read_file(w.dir + "/simpc-err.txt");
    EXPECT_EQ(err.find("LeakSanitizer"), std::string::npos) << err.substr(0, 2000);
}

}  // namespace
