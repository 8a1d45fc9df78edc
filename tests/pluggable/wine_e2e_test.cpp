// The Windows build of quibex_discovery and quibex_monitor under Wine, where no Quibex board
// is attached: each protocol's conversation, the monitor's link to a listener on the loopback
// and its end, and the end of standard input.
//
// Needs QUIBEX_WINDOWS_BIN (the Windows build's bin folder; else the CMake cache variable of
// the same name) and QUIBEX_WINE_TEMPLATE (a warmed Wine prefix with the null graphics
// driver), copied into a prefix per test so that its wineserver sees the test's loopback.
#include "protocol_client.h"

#include "tests/support/child_process.h"
#include "tests/support/wine_sandbox.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const int WINE_START_MS = 90000;  // the first answer waits for Wine's start

struct PluggableWine : ::testing::Test {
    wine_sandbox wine;
    protocol_client client;

    void start(const char* program)
    {
        std::string why = wine.prepare(program);
        if (!why.empty() && wine.skip()) GTEST_SKIP() << why;
        ASSERT_EQ(why, "");
        ASSERT_TRUE(client.start(wine.argv(program), wine.env(), wine.work_dir() + "/err.txt"));
    }
    void TearDown() override { client.child.stop(); }
    void expect_ok(const std::string& line, const char* event, int timeout_ms = 20000)
    {
        json_value v = client.ask(line, timeout_ms);
        EXPECT_EQ(event_of(v), event) << line;
        EXPECT_EQ(v.str({"message"}), "OK") << line;
        EXPECT_FALSE(is_error(v)) << line;
    }
};

TEST_F(PluggableWine, DiscoveryConversationWithNoBoards)
{
    start("quibex_discovery.exe");
    if (IsSkipped()) return;
    json_value early = client.ask("LIST", WINE_START_MS);
    EXPECT_EQ(event_of(early), "list");
    EXPECT_TRUE(is_error(early));
    expect_ok("HELLO 1 \"wine test\"", "hello");
    expect_ok("START", "start");
    json_value list = client.ask("LIST", 20000);
    ASSERT_TRUE(list.get("ports") && list.get("ports")->kind == json_value::array_v);
    EXPECT_TRUE(list.get("ports")->items.empty());
    expect_ok("STOP", "stop");
    EXPECT_EQ(event_of(client.ask(std::string(5000, 'x'), 20000)), "command_error");
    expect_ok("START_SYNC", "start_sync");
    expect_ok("QUIT", "quit");
    EXPECT_EQ(client.child.wait_exit(30000), 0);
}

TEST_F(PluggableWine, MonitorLinkToTheLoopbackListenerAndItsEnd)
{
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(listener, (sockaddr*)&a, sizeof a), 0);
    ASSERT_EQ(listen(listener, 2), 0);
    ASSERT_EQ(getsockname(listener, (sockaddr*)&a, &len), 0);
    std::string address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

    start("quibex_monitor.exe");
    if (IsSkipped()) {
        close(listener);
        return;
    }
    expect_ok("HELLO 1 \"wine test\"", "hello", WINE_START_MS);
    json_value d = client.ask("DESCRIBE", 20000);
    EXPECT_EQ(d.str({"port_description", "configuration_parameters", "baudrate", "selected"}), "9600");
    expect_ok("CONFIGURE baudrate 115200", "configure");
    expect_ok("OPEN " + address + " usb:0/140000/0/1", "open");
    pollfd p{listener, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 20000), 1) << "the monitor did not connect";
    int conn = accept(listener, nullptr, nullptr);
    ASSERT_GE(conn, 0);
    // No board: what the client sends waits, and the client's close ends the session.
    ASSERT_EQ(send(conn, "held\n", 5, MSG_NOSIGNAL), 5);
    close(conn);
    json_value closed;
    ASSERT_TRUE(client.next(&closed, 20000));
    EXPECT_EQ(event_of(closed), "port_closed");
    json_value again = client.ask("CLOSE", 20000);
    EXPECT_TRUE(is_error(again));
    // CLOSE of an open link stops its threads and ends the connection.
    expect_ok("OPEN " + address + " usb:0/140000/0/1", "open");
    ASSERT_EQ(poll(&p, 1, 20000), 1) << "the monitor did not connect again";
    conn = accept(listener, nullptr, nullptr);
    ASSERT_GE(conn, 0);
    expect_ok("CLOSE", "close");
    pollfd c{conn, POLLIN, 0};
    char byte;
    EXPECT_EQ(poll(&c, 1, 20000), 1);
    EXPECT_EQ(recv(conn, &byte, 1, 0), 0) << "the link did not end";
    close(conn);
    // The end of standard input ends it.
    client.child.close_stdin();
    EXPECT_EQ(client.child.wait_exit(30000), 0);
    close(listener);
}

}  // namespace
