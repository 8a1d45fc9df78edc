// The shared parts of the pluggable discovery and monitor, and the discovery's commands and
// port objects over the port entries, without a process around them.
#include "discovery/discovery.h"
#include "monitor/monitor.h"
#include "pluggable/protocol.h"
#include "platform/event.h"
#include "tests/support/json_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// Calls the protocol, address and discovery functions directly, captures what the discovery prints
// on stdout and parses it back as JSON documents, so an answer that is not valid JSON fails here
// before its fields are looked at. The discovery keeps its mode and its port entries outside the
// tests, so the fixture resets them around each one. Time is passed in as plain numbers, which
// lets a test step past the grace of a removed port without waiting.
std::vector<json_value> parse(const std::string& out)
{
    std::vector<json_value> docs;
    std::string error;
    EXPECT_TRUE(json_parse_stream(out, &docs, &error)) << error << "\n" << out;
    return docs;
}

TEST(ProtocolTest, HelloArguments)
{
    struct row {
        const char* rest;
        int ok, version;
    };
    // The agent must be one closed pair of quotes, possibly empty, with nothing but blanks after
    // it. The version must be a positive number that fits an int, so the twenty nines are refused
    // rather than wrapped.
    for (row r : std::vector<row>{{"1 \"arduino-cli 1.0\"", 1, 1},
                                  {"2 \"x\"  ", 1, 2},
                                  {"1 \"\"", 1, 1},
                                  {"1", 0, 0},
                                  {"1 agent", 0, 0},
                                  {"1 \"unclosed", 0, 0},
                                  {"1 \"a\" trailing", 0, 0},
                                  {"0 \"a\"", 0, 0},
                                  {"-1 \"a\"", 0, 0},
                                  {"99999999999999999999 \"a\"", 0, 0},
                                  {"1x \"a\"", 0, 0},
                                  {"", 0, 0}}) {
        int version = 0;
        EXPECT_EQ(hello_arguments(r.rest, &version), r.ok) << r.rest;
        // The version is compared on success alone; what a refused line leaves in it is not fixed,
        // and the 0 in those rows is just filler.
        if (r.ok) {
            EXPECT_EQ(version, r.version) << r.rest;
        }
    }
}

TEST(ProtocolTest, CommandWordIsUpperCasedAndCut)
{
    // One more than the longest word, for the terminating zero.
    char verb[COMMAND_VERB_MAX + 1];
    const char* rest;
    command_verb("  start_sync  now", verb, &rest);
    EXPECT_STREQ(verb, "START_SYNC");
    EXPECT_STREQ(rest, "now");
    command_verb("abcdefghijklmnopqrstuvwxyz tail", verb, &rest);
    // Cut to 16 letters, A to P, so a long word cannot overrun the buffer.
    EXPECT_STREQ(verb, "ABCDEFGHIJKLMNOP");
    // The rest starts after the whole typed word, not after the cut; otherwise it would begin with
    // "qrstuvwxyz".
    EXPECT_STREQ(rest, "tail");
}

TEST(ProtocolTest, AnswersToGarbageStayValidJson)
{
    // Quotes, backslashes, control and high bytes of an unknown word.
    std::string out = answer_unknown("\"\\\x01\xff\xfe") + "\n" + answer_error("x", "say \"no\"\n") + "\n";
    auto docs = parse(out);
    ASSERT_EQ(docs.size(), 2u);
    EXPECT_EQ(docs[0].str({"eventType"}), "command_error");
    // The quote and the backslash survive through escaping, while the control byte and the two
    // high bytes each become a question mark.
    EXPECT_EQ(docs[0].str({"message"}), "Command \"\\??? not supported");
    // Here the newline is escaped and comes back as a newline, not as a question mark.
    EXPECT_EQ(docs[1].str({"message"}), "say \"no\"\n");
}

TEST(MonitorAddressTest, OnlyAListenerOnTheLoopbackAddress)
{
    struct row {
        const char* text;
        int port;
    };
    for (row r : std::vector<row>{{"127.0.0.1:5000", 5000},
                                  {"127.0.0.1:1", 1},
                                  {"127.0.0.1:65535", 65535},
                                  {"127.0.0.1:65536", 0},
                                  {"127.0.0.1:0", 0},
                                  {"127.0.0.1:", 0},
                                  {"127.0.0.1:80x", 0},
                                  {"127.0.0.1:-80", 0},
                                  {"127.0.0.1:0000080", 0},
                                  {"10.0.0.1:80", 0},
                                  {"0.0.0.0:80", 0},
                                  {"localhost:80", 0},
                                  {"127.0.0.10:80", 0},
                                  {"[::1]:80", 0}}) {
        std::string t = r.text;
        EXPECT_EQ(parse_listener_address(t.c_str(), (int)t.size()), r.port) << t;
    }
}

// Puts the discovery's shared state back to its beginning before each test. Within a test the
// state carries over from one run to the next, so the order of calls matters.
struct DiscoveryCommands : testing::Test {
    void SetUp() override
    {
        ports_reset();
        discovery_mode = DISCOVERY_NEW;
        // With a tick of one millisecond, the times given to port_add, port_remove and
        // purge_offline_ports below read as milliseconds.
        seconds_per_tick = 0.001;  // counter readings in ms
    }
    void TearDown() override { ports_reset(); }
    // The answers to a sequence of command lines.
    std::vector<json_value> run(const std::vector<const char*>& lines)
    {
        // googletest allows one stdout capture at a time, so a test with a capture of its own must
        // fetch it before calling run.
        CaptureStdout();
        for (const char* l : lines) discovery_command(l);
        return parse(GetCapturedStdout());
    }
    static port_device board(const char* loc, const char* port, unsigned pid, int code, uint32_t serial)
    {
        // Vendor and version are fixed. A code of 0 tells no model, and a serial of 0 means the
        // board has none.
        return port_device{loc, port, 0x16C0, pid, 0x0279, code, serial};
    }
};

TEST_F(DiscoveryCommands, OrderOfTheCommands)
{
    struct step {
        const char* line;
        const char* event;
        bool error;
    };
    // One walk through the modes: nothing but HELLO works at first, LIST works just between START
    // and STOP, and START and START_SYNC exclude each other until a STOP. The lower case "start"
    // is taken like the upper case one.
    std::vector<step> steps = {
        {"START", "start", true},         {"LIST", "list", true},           {"HELLO one", "hello", true},
        {"HELLO 1 \"t\"", "hello", false}, {"HELLO 1 \"t\"", "hello", true}, {"LIST", "list", true},
        {"STOP", "stop", true},           {"start", "start", false},        {"START_SYNC", "start_sync", true},
        {"LIST", "list", false},          {"STOP", "stop", false},          {"START_SYNC", "start_sync", false},
        {"LIST", "list", true},           {"START", "start", true},         {"bogus", "command_error", true},
        {"STOP", "stop", false},          {"QUIT", "quit", false},
    };
    std::vector<const char*> lines;
    for (auto& s : steps) lines.push_back(s.line);
    auto docs = run(lines);
    // One answer for each line holds because no port is registered; with ports, START_SYNC would
    // add a burst of its own.
    ASSERT_EQ(docs.size(), steps.size());
    for (size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(docs[i].str({"eventType"}), steps[i].event) << i << " " << steps[i].line;
        const json_value* error = docs[i].get("error");
        // A missing error member counts as success.
        EXPECT_EQ(error && error->kind == json_value::bool_v && error->boolean, steps[i].error) << i << " " << steps[i].line;
        // Every answer says what happened, but a list, which lists.
        if (steps[i].error || std::string(steps[i].event) != "list") {
            EXPECT_NE(docs[i].str({"message"}), "") << i;
        }
    }
    EXPECT_EQ(docs[3].get("protocolVersion")->number, 1);
    EXPECT_EQ(docs[3].str({"message"}), "OK");
}

TEST_F(DiscoveryCommands, PortsAsTheyComeAndGoWhileInSync)
{
    // Enters the sync mode with no ports known, so the events captured below come from the port
    // calls alone.
    run({"HELLO 1 \"t\"", "START_SYNC"});
    CaptureStdout();
    // A model learned in the bootloader stays with the location, as in quibex_ports.
    port_add(board("usb:0/140000/0/3", "\\\\?\\hid#vid_16c0&pid_0478#1", 0x0478, 36, 1234567), 0);
    port_add(board("usb:0/140000/0/3", "COM7", 0x0483, 0, 1234567), 100);
    // The quote and the backslash in the port name check that names are escaped in the output.
    port_add(board("usb:0/140000/0/4", "COM8\"\\", 0x0483, 0, 0), 100);
    port_remove("usb:0/140000/0/4", 200);
    purge_offline_ports(300);  // in the grace: no event
    // The port has now been away for 1601 ms, against 100 ms at the purge before, and this one
    // reports it.
    purge_offline_ports(1801);
    auto docs = parse(GetCapturedStdout());
    // Three adds and one remove: neither port_remove nor the purge within the grace printed
    // anything.
    ASSERT_EQ(docs.size(), 4u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(docs[i].str({"eventType"}), "add");
    // The device path loses its leading prefix and its last "#1" in the label.
    EXPECT_EQ(docs[0].str({"port", "label"}), "hid#vid_16c0&pid_0478 (Quibex Spruce) Bootloader");
    const json_value& p = *docs[1].get("port");
    EXPECT_EQ(p.str({"address"}), "usb:0/140000/0/3");
    // COM7 came with code 0, so Spruce can come just from the bootloader entry at the same
    // location. COM8, at another location, stays plain "Quibex".
    EXPECT_EQ(p.str({"label"}), "COM7 (Quibex Spruce) Serial");
    EXPECT_EQ(p.str({"protocol"}), "Quibex");
    EXPECT_EQ(p.str({"protocolLabel"}), "Quibex Ports");
    EXPECT_EQ(p.str({"properties", "vid"}), "0x16C0");
    // The leading zero is kept: four digits after 0x.
    EXPECT_EQ(p.str({"properties", "pid"}), "0x0483");
    EXPECT_EQ(p.str({"properties", "serialNumber"}), "1234567");
    EXPECT_EQ(p.str({"properties", "boardName"}), "Quibex Spruce");
    EXPECT_EQ(p.str({"hardwareId"}), "1234567");
    // No serial number: no identity to give.
    EXPECT_EQ(docs[2].str({"port", "label"}), "COM8\"\\ (Quibex) Serial");
    EXPECT_EQ(docs[2].get("port")->get("hardwareId"), nullptr);
    EXPECT_EQ(docs[3].str({"eventType"}), "remove");
    EXPECT_EQ(docs[3].str({"port", "address"}), "usb:0/140000/0/4");
    EXPECT_EQ(docs[3].str({"port", "protocol"}), "Quibex");
}

TEST_F(DiscoveryCommands, ListAndTheBurstShowWhatIsNotReportedGone)
{
    // Announced before START: kept, and shown once asked.
    CaptureStdout();
    port_add(board("usb:0/1/0/1", "COM3", 0x0483, 0, 11), 0);
    port_add(board("usb:0/1/0/2", "COM4", 0x0483, 0, 22), 0);
    port_remove("usb:0/1/0/2", 1500);  // in its grace: still there
    port_add(board("usb:0/1/0/5", "COM5", 0x0483, 0, 55), 0);
    port_remove("usb:0/1/0/5", 10);
    // At 2000 the port removed at 10 has been away for 1990 ms and goes, while the one removed at
    // 1500 has been away for 500 ms and stays.
    purge_offline_ports(2000);       // gone
    EXPECT_EQ(GetCapturedStdout(), "") << "nothing is said before START_SYNC";
    auto docs = run({"HELLO 1 \"t\"", "START", "LIST", "STOP", "START_SYNC"});
    // Five answers, then the two adds of the burst that follows START_SYNC.
    ASSERT_EQ(docs.size(), 7u);
    const json_value* ports = docs[2].get("ports");
    ASSERT_TRUE(ports && ports->kind == json_value::array_v);
    ASSERT_EQ(ports->items.size(), 2u);
    EXPECT_EQ(ports->items[0].str({"address"}), "usb:0/1/0/1");
    EXPECT_EQ(ports->items[1].str({"address"}), "usb:0/1/0/2");
    EXPECT_EQ(docs[4].str({"eventType"}), "start_sync");
    EXPECT_EQ(docs[5].str({"port", "address"}), "usb:0/1/0/1");
    EXPECT_EQ(docs[6].str({"port", "address"}), "usb:0/1/0/2");
}

}  // namespace

// The registry's hooks are not exercised here.
#include "usb/usb_registry.h"
// Empty definitions satisfy the linker. They stand outside the unnamed namespace, where they would
// get internal linkage and not define the functions the header declares.
void usb_add(usb_device*) {}
void usb_remove(usb_device*) {}
