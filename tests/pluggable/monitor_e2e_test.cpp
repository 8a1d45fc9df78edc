// quibex_monitor as the IDE's pluggable monitor client runs it, on the simulated PC: the
// client listens on the loopback, OPEN connects to it, and the board's bytes go both ways
// over that link while the monitor follows the board; its line settings; the link's end.
#include "protocol_client.h"

#include "tests/support/child_process.h"
#include "tests/support/client_link.h"
#include "tests/support/simpc_world.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Runs the monitor binary as a child process against a simulated world of its own for each test,
// and watches it from four sides: JSON answers to commands, raw bytes on a client_link, log text
// in the child's stderr file, and the world's transcript. Commands go through client, while sim
// moves the board underneath. OPEN is refused until HELLO has succeeded, so start comes before
// open; the board may be plugged before or after either. Waits on the log or the world keep a test
// in step with the child.
const std::string at1 = "usb:0/140000/0/1";

// The pattern expected from a streaming board: A to Z over and over, so byte 25 is Z and byte 26
// is A again. A lost or doubled byte shifts the letters after it; a loss of exactly 26 shows in
// the length alone.
std::string stream_bytes(size_t n)
{
    std::string s(n, 0);
    for (size_t i = 0; i < n; ++i) s[i] = (char)('A' + i % 26);
    return s;
}

struct Monitor : testing::Test {
    simpc_world world;
    // Declared after world, so it is destroyed before it.
    protocol_client client;
    std::string err_path;

    void SetUp() override
    {
        ASSERT_TRUE(world.start("monitor-e2e"));
        err_path = world.dir + "/monitor-err.txt";
    }
    void TearDown() override
    {
        // The child is stopped before its log is read, so the log printed for a failed test is
        // complete.
        client.child.stop();
        if (HasFailure()) std::fprintf(stderr, "monitor stderr:\n%s\n", err().c_str());
    }
    static std::string bin(const char* name) { return std::string(QUIBEX_BIN_DIR) + "/" + name; }
    std::string err() { return read_file(err_path); }
    // Searches the whole log from its start at each poll. A text logged earlier in the test
    // matches at once, so this cannot wait for a second "Opened COM4 Serial".
    bool wait_err(const std::string& text, int timeout_ms = 10000)
    {
        return wait_until([&] { return err().find(text) != std::string::npos; }, timeout_ms);
    }
    void sim(const std::vector<std::string>& words)
    {
        std::string reply = world.ask(words);
        // rfind at position 0 is a prefix test. A failed ASSERT in a helper leaves just the
        // helper: the failure is recorded, but the calling test goes on with its next line.
        ASSERT_TRUE(reply.rfind("ok", 0) == 0 || reply.rfind("list", 0) == 0) << words[0] << ": " << reply;
    }
    std::vector<transcript_entry> select(const std::map<std::string, std::string>& match)
    {
        return transcript_select(world.transcript(), match);
    }
    void start()
    {
        ASSERT_TRUE(client.start({bin("quibex_monitor")}, world.env(), err_path));
        // The world must count the monitor as a subscriber before the test goes on; otherwise a
        // board moved next would race the child's startup.
        sim({"wait", "subscribers", "1", "timeout=10000"});
        expect_ok("HELLO 1 \"monitor test\"", "hello");
    }
    void expect_ok(const std::string& line, const char* event)
    {
        json_value v = client.ask(line);
        EXPECT_EQ(event_of(v), event) << line;
        EXPECT_EQ(v.str({"message"}), "OK") << line;
        EXPECT_FALSE(is_error(v)) << line << ": " << v.str({"message"});
    }
    // A refused command still answers under its own event name; the message must be there, but its
    // wording is not fixed.
    void expect_error(const std::string& line, const char* event)
    {
        json_value v = client.ask(line);
        EXPECT_EQ(event_of(v), event) << line;
        EXPECT_TRUE(is_error(v)) << line;
        EXPECT_NE(v.str({"message"}), "") << line;
    }
    // OPEN to link at the location, and the connection accepted.
    void open(client_link& link, const std::string& loc = at1)
    {
        ASSERT_NE(link.port, 0);
        // The OK is awaited before the accept. That cannot deadlock, because a TCP connect
        // completes in the listener's backlog without waiting for the accept.
        expect_ok("OPEN " + link.address() + " " + loc, "open");
        ASSERT_TRUE(link.accept_within(10000)) << "the monitor did not connect";
    }
};

TEST_F(Monitor, EchoThroughTheLinkWithTheChosenLineSettings)
{
    sim({"plug", "1", "pid=0x0483", "com=12", "mode=echo"});
    start();
    json_value d = client.ask("DESCRIBE");
    EXPECT_EQ(event_of(d), "describe");
    EXPECT_EQ(d.str({"port_description", "protocol"}), "Quibex");
    const json_value* params = d.get("port_description")->get("configuration_parameters");
    ASSERT_TRUE(params && params->kind == json_value::object_v);
    EXPECT_EQ(params->str({"baudrate", "selected"}), "9600");
    EXPECT_EQ(params->str({"baudrate", "type"}), "enum");
    for (const auto& v : params->get("baudrate")->get("values")->items) EXPECT_NE(v.text, "134") << "134 baud reboots the board";
    EXPECT_EQ(params->str({"bits", "selected"}), "8");
    EXPECT_EQ(params->str({"parity", "selected"}), "none");
    EXPECT_EQ(params->str({"stop_bits", "selected"}), "1");

    expect_ok("CONFIGURE baudrate 115200", "configure");
    expect_ok("CONFIGURE parity even", "configure");
    // An excluded rate, a value that is no number, an unknown setting, a missing value and a
    // surplus word.
    for (const char* bad : {"CONFIGURE baudrate 134", "CONFIGURE baudrate fast", "CONFIGURE speed 9600",
                            "CONFIGURE baudrate", "CONFIGURE baudrate 9600 extra"})
        expect_error(bad, "configure");
    // Refused commands must change nothing. The last one carried the valid rate 9600, so applying
    // it in part would show here.
    EXPECT_EQ(client.ask("DESCRIBE").str({"port_description", "configuration_parameters", "baudrate", "selected"}), "115200");

    client_link link;
    open(link);
    ASSERT_TRUE(wait_err("Opened COM12 Serial\n")) << err();
    // The explicit length 5 keeps the zero byte, which would otherwise end the literal. With the
    // 12 bytes of text, 17 must come back unchanged.
    std::string bytes = "hello board\n" + std::string("\0\x01\xff\r\n", 5);
    ASSERT_TRUE(link.send_all(bytes));
    EXPECT_EQ(link.read(bytes.size()), bytes);
    // The port opened with the settings chosen before OPEN; a change while open reaches it.
    auto defaults = select({{"what", "default"}, {"name", "COM12"}});
    ASSERT_EQ(defaults.size(), 1u);
    EXPECT_EQ(defaults[0].get("baud"), "115200");
    // The "parity even" chosen above appears in the transcript as 2.
    EXPECT_EQ(defaults[0].get("parity"), "2");
    expect_ok("CONFIGURE baudrate 57600", "configure");
    auto configs = select({{"what", "config"}, {"at", "1"}});
    // Exactly one entry: the two settings made before OPEN went into the port's defaults, and just
    // the later change is a config of the open port.
    ASSERT_EQ(configs.size(), 1u);
    EXPECT_EQ(configs[0].get("baud"), "57600");
    EXPECT_EQ(configs[0].get("termios_baud"), "57600");
    EXPECT_TRUE(select({{"what", "reboot"}}).empty());

    expect_ok("CLOSE", "close");
    EXPECT_TRUE(link.ended_within(10000)) << "CLOSE ends the link";
    EXPECT_TRUE(wait_err("Disconnect COM12\n")) << err();
    EXPECT_EQ(select({{"what", "close"}, {"at", "1"}}).size(), 1u);
    // The first CLOSE left nothing open, so a second is an error and not a silent success.
    expect_error("CLOSE", "close");
    expect_ok("QUIT", "quit");
    EXPECT_EQ(client.child.wait_exit(10000), 0);
}

TEST_F(Monitor, FollowsTheBoardAcrossUnplugRebootAndReturn)
{
    start();
    client_link link;
    // No board there yet: the link opens, and the board is taken when it comes.
    open(link);
    sim({"plug", "1", "pid=0x0483", "com=4", "mode=echo"});
    ASSERT_TRUE(wait_err("Opened COM4 Serial\n")) << err();
    ASSERT_TRUE(link.send_all("one\n"));
    EXPECT_EQ(link.read(4), "one\n");

    sim({"unplug", "1"});
    ASSERT_TRUE(wait_err("Disconnect COM4\n")) << err();
    // What the client sends while the board is away waits for it.
    ASSERT_TRUE(link.send_all("while away\n"));
    sim({"plug", "1", "pid=0x0483", "com=4", "mode=echo"});
    // The echo is the proof that the port was reopened, since the log already holds "Opened COM4
    // Serial" from the first time.
    EXPECT_EQ(link.read(11), "while away\n");

    sim({"reboot", "1"});
    sim({"wait", "bootloader", "1"});
    sim({"run", "1"});
    sim({"wait", "app", "1"});
    // The application running does not yet mean that the monitor has its port again, so this is
    // waited for separately.
    sim({"wait", "open", "1"});
    ASSERT_TRUE(link.send_all("three\n"));
    EXPECT_EQ(link.read(6), "three\n");
    EXPECT_TRUE(client.quiet_for(200)) << "the board's travels close nothing for the client";
}

TEST_F(Monitor, TheClientClosingTheLinkGivesPortClosedAndFreesTheBoard)
{
    sim({"plug", "1", "pid=0x0483", "com=5", "mode=echo"});
    start();
    {
        client_link link;
        open(link);
        ASSERT_TRUE(wait_err("Opened COM5 Serial\n")) << err();
        link.drop();
        json_value v;
        // Read with next and not ask, because this event answers no command.
        ASSERT_TRUE(client.next(&v));
        EXPECT_EQ(event_of(v), "port_closed");
        EXPECT_NE(v.str({"message"}), "");
        EXPECT_TRUE(wait_err("Disconnect COM5\n")) << err();
    }
    // The board is free again, and a new OPEN takes it.
    expect_error("CLOSE", "close");
    // A second listener, since the first link has been dropped.
    client_link again;
    open(again);
    ASSERT_TRUE(again.send_all("back\n"));
    EXPECT_EQ(again.read(5), "back\n");
    // The end of standard input ends the monitor, and its link.
    client.child.close_stdin();
    EXPECT_EQ(client.child.wait_exit(10000), 0);
    EXPECT_TRUE(again.ended_within(5000));
}

TEST_F(Monitor, CloseIsAnsweredWhileTheClientReadsNothingOfAStream)
{
    sim({"plug", "1", "pid=0x0483", "com=6"});
    sim({"mode", "1", "stream", "50000000"});  // far more than the rings and the socket hold
    start();
    client_link link;
    open(link);
    ASSERT_TRUE(wait_err("Opened COM6 Serial\n")) << err();
    // Gives the unread stream time to fill the buffers, so that CLOSE arrives while the monitor
    // cannot pass on more bytes.
    pause_ms(500);
    expect_ok("CLOSE", "close");
    EXPECT_TRUE(wait_err("Disconnect COM6\n")) << err();
    expect_ok("QUIT", "quit");
    EXPECT_EQ(client.child.wait_exit(10000), 0);
}

TEST_F(Monitor, OpenTakesOnlyAListenerOnTheLoopbackAndOneLinkAtATime)
{
    // The child is started directly because the start helper would already send HELLO, and the
    // first OPEN must come before it.
    ASSERT_TRUE(client.start({bin("quibex_monitor")}, world.env(), err_path));
    client_link link;
    expect_error("OPEN " + link.address() + " " + at1, "open");  // before HELLO
    expect_ok("HELLO 1 \"t\"", "hello");
    expect_error("HELLO 1 \"t\"", "hello");
    int closed_port;
    {
        client_link gone;
        // The listener lives just to the end of this block, which leaves a port number that was
        // real but has no one behind it.
        closed_port = gone.port;
    }
    // Each line but the one with the closed port is wrong in its text: another host, a host name,
    // a missing location, no arguments, a surplus word, or a location of 300 characters.
    for (const std::string& bad : std::vector<std::string>{"OPEN 10.1.2.3:" + std::to_string(link.port) + " " + at1,
                            "OPEN localhost:" + std::to_string(link.port) + " " + at1,
                            "OPEN 127.0.0.1:" + std::to_string(closed_port) + " " + at1,  // nobody listens
                            "OPEN " + link.address(), "OPEN", "OPEN " + link.address() + " " + at1 + " more",
                            "OPEN " + link.address() + " " + std::string(300, 'u')})
        expect_error(bad, "open");
    json_value garbage = client.ask(std::string("\xff\x00\x01", 3));
    EXPECT_EQ(event_of(garbage), "command_error");
    EXPECT_TRUE(is_error(garbage));
    expect_error("FLY", "command_error");
    // The same link and location that were refused before HELLO now succeed, so the failed
    // attempts left nothing behind.
    open(link);
    expect_error("OPEN " + link.address() + " " + at1, "open");
    expect_ok("CLOSE", "close");
    expect_ok("QUIT", "quit");
    EXPECT_EQ(client.child.wait_exit(10000), 0);
}

TEST_F(Monitor, EmulatedSerialBoardHasNoLineSettingsAndDropsZeroBytes)
{
    sim({"plug", "1", "pid=0x0486", "mode=echo"});
    start();
    client_link link;
    open(link);
    // The log is matched without a port name, as this board is plugged without a com number.
    ASSERT_TRUE(wait_err("Opened ")) << err();
    json_value d = client.ask("DESCRIBE");
    const json_value* params = d.get("port_description")->get("configuration_parameters");
    ASSERT_TRUE(params && params->kind == json_value::object_v);
    // The parameters object must be present but empty, so a client can still read it.
    EXPECT_TRUE(params->members.empty());
    ASSERT_TRUE(link.send_all(std::string("ab\0cd\n", 6)));
    // Six bytes go out and five come back: the zero between b and c is gone, and its neighbours
    // close up.
    EXPECT_EQ(link.read(5), "abcd\n");
    EXPECT_TRUE(select({{"what", "default"}}).empty()) << "no line settings for a HID channel";
}

TEST_F(Monitor, AStreamReachesTheClientWholeAndInOrder)
{
    const size_t n = 3000000;  // nearly three rx_rings
    sim({"plug", "1", "pid=0x0483", "com=6"});
    sim({"mode", "1", "stream", std::to_string(n)});
    start();
    client_link link;
    open(link);
    // Needs no wait for the log: the read itself waits, up to 20 seconds, for the whole stream.
    std::string got = link.read(n, 20000);
    EXPECT_EQ(got.size(), n);
    // Compared inside EXPECT_TRUE so that a failure does not print two strings of three million
    // bytes.
    EXPECT_TRUE(got == stream_bytes(n)) << "bytes lost, doubled or out of order";
}

}  // namespace
