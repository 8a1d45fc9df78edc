// quibex_serialmon and quibex_monitor of the native build relaying a tty board and an
// emulated-serial (hidraw) board both ways, every byte, and following the board's unplug and
// return at the same socket.
#include "board_end.h"

#include "tests/pluggable/protocol_client.h"
#include "tests/serialmon/monitor_child.h"
#include "tests/support/child_process.h"
#include "tests/support/client_link.h"

#include <gtest/gtest.h>

namespace {

struct Relay : testing::TestWithParam<Personality> {
    rig r;
    std::string dir = make_temp_dir("native-relay");
    std::string err_path = dir + "/err";
    bool hid() const { return GetParam().board.pid != testbed::PID_COM; }
    std::string err() { return read_file(err_path); }
    // Counts over the whole of standard error so far, so n is a running total: the second opening
    // is awaited with 2, not 1. A last line still without its end counts as well.
    bool wait_lines(const std::string& prefix, long n, int ms = 10000)
    {
        return wait_until([&] {
            long c = 0;
            for (const std::string& l : lines_of(err())) c += l.rfind(prefix, 0) == 0;
            return c >= n;
        }, ms);
    }
    void TearDown() override
    {
        if (HasFailure()) std::fprintf(stderr, "stderr:\n%s\n", err().c_str());
    }
};

TEST_P(Relay, SerialMonitorRelaysEveryByteAndFollowsTheBoardAway)
{
    const std::string at = location_of("1");
    r.plug("1", GetParam().board);
    monitor_child mon;
    ASSERT_TRUE(mon.start({rig::bin("quibex_serialmon"), at}, {}, err_path));
    ASSERT_TRUE(wait_lines("Opened ", 1));
    board_end board{r, "1"};

    const std::string down = pattern(5000, hid(), 1), up = pattern(6400, hid(), 2);
    ASSERT_TRUE(mon.send(down));
    ASSERT_TRUE(board.wait_got(down.size())) << board.got.size();
    EXPECT_TRUE(board.got == down) << "bytes to the board changed";
    board.send(up);
    ASSERT_TRUE(mon.wait_out(up.size(), 10000)) << mon.out_size();
    EXPECT_TRUE(mon.out() == up) << "bytes from the board changed";

    // Away and back: the monitor closes, waits and opens the returned board.
    r.m.unplug("1");
    // The board returns only once the monitor has noticed the loss, so the second "Opened " can
    // only be for the new board.
    ASSERT_TRUE(wait_lines("Disconnect ", 1));
    r.plug("1", GetParam().board);
    ASSERT_TRUE(wait_lines("Opened ", 2));
    // Plugging again replaced the socket's fake, so the returned board gets an end of its own,
    // whose received bytes start from nothing.
    board_end again{r, "1"};
    const std::string more = pattern(300, hid(), 3);
    ASSERT_TRUE(mon.send(more));
    ASSERT_TRUE(again.wait_got(more.size()));
    EXPECT_TRUE(again.got == more);
    again.send("back");
    // The monitor's output is kept from its start: with 6400 bytes already relayed, the wait is
    // for 6404 and "back" begins at offset 6400.
    ASSERT_TRUE(mon.wait_out(up.size() + 4, 10000));
    EXPECT_EQ(mon.out().substr(up.size()), "back");
    EXPECT_TRUE(mon.running());
}

// Commands and events pass through the client, the board's bytes through the separate link whose
// address OPEN hands over. The board sits behind a hub, which has to be plugged before it.
TEST_P(Relay, PluggableMonitorRelaysEveryByteAndFollowsTheBoardAway)
{
    const std::string at = location_of("2.4");
    r.m.plug_hub("2");
    r.plug("2.4", GetParam().board);
    protocol_client client;
    ASSERT_TRUE(client.start({rig::bin("quibex_monitor")}, {}, err_path));
    EXPECT_EQ(event_of(client.ask("HELLO 1 \"test\"")), "hello");
    client_link link;
    json_value v = client.ask("OPEN " + link.address() + " " + at);
    // A refused OPEN also answers with an "open" event, so the error is checked apart from the
    // event's name.
    ASSERT_EQ(event_of(v), "open");
    ASSERT_FALSE(is_error(v)) << v.str({"message"});
    ASSERT_TRUE(link.accept_within(10000));
    board_end board{r, "2.4"};

    const std::string down = pattern(4000, hid(), 4), up = pattern(4096, hid(), 5);
    ASSERT_TRUE(link.send_all(down));
    ASSERT_TRUE(board.wait_got(down.size())) << board.got.size();
    EXPECT_TRUE(board.got == down);
    board.send(up);
    EXPECT_TRUE(link.read(up.size()) == up);

    // Away and back: what the client sends meanwhile waits for the board.
    r.m.unplug("2.4");
    ASSERT_TRUE(wait_lines("Disconnect ", 1));
    // Sent after the disconnect is reported, so these ten bytes arrive while there is no board to
    // take them.
    ASSERT_TRUE(link.send_all("while away"));
    r.plug("2.4", GetParam().board);
    board_end again{r, "2.4"};
    ASSERT_TRUE(again.wait_got(10));
    EXPECT_EQ(again.got, "while away");
    again.send("back");
    // Unlike the serial monitor's kept output, reading the link uses up what it returns, so only
    // the four new bytes are asked for.
    EXPECT_EQ(link.read(4), "back");
    // The client's end closed: the monitor says the port closed.
    link.drop();
    // This event answers no command, so it is taken with next before QUIT is asked.
    ASSERT_TRUE(client.next(&v));
    EXPECT_EQ(event_of(v), "port_closed");
    EXPECT_EQ(event_of(client.ask("QUIT")), "quit");
    EXPECT_EQ(client.child.wait_exit(5000), 0);
}

// Runs both tests once on the tty board and once on the hidraw one, with the board's name ending
// the test's name.
INSTANTIATE_TEST_SUITE_P(Native, Relay, testing::ValuesIn(serial_personalities), personality_name());

} // namespace
