// quibex_discovery as the IDE's pluggable discovery client runs it, on the simulated PC: the
// ports named as quibex_ports names them, the events as boards come, reboot and go, the
// commands out of order, and input no client should send.
#include "protocol_client.h"

#include "tests/support/child_process.h"
#include "tests/support/simpc_world.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;
const std::string at1 = "usb:0/140000/0/1", at2 = "usb:0/140000/0/2", at3 = "usb:0/140000/0/3";

struct Discovery : testing::Test {
    simpc_world world;
    protocol_client client;
    std::string err_path;

    void SetUp() override
    {
        ASSERT_TRUE(world.start("discovery-e2e"));
        err_path = world.dir + "/discovery-err.txt";
    }
    void TearDown() override
    {
        client.child.stop();
        if (HasFailure()) std::fprintf(stderr, "discovery stderr:\n%s\n", read_file(err_path).c_str());
    }
    static std::string bin(const char* name) { return std::string(QUIBEX_BIN_DIR) + "/" + name; }
    void sim(const std::vector<std::string>& words)
    {
        std::string reply = world.ask(words);
        ASSERT_TRUE(reply.rfind("ok", 0) == 0 || reply.rfind("list", 0) == 0) << words[0] << ": " << reply;
    }
    void start()
    {
        ASSERT_TRUE(client.start({bin("quibex_discovery")}, world.env(), err_path));
        sim({"wait", "subscribers", "1", "timeout=10000"});
    }
    void expect_ok(const std::string& line, const char* event)
    {
        json_value v = client.ask(line);
        EXPECT_EQ(event_of(v), event) << line;
        EXPECT_EQ(v.str({"message"}), "OK") << line;
        EXPECT_FALSE(is_error(v)) << line;
    }
    // The next event, which must be an add or remove at address.
    json_value expect_event(const char* type, const std::string& address, int timeout_ms = 10000)
    {
        json_value v;
        EXPECT_TRUE(client.next(&v, timeout_ms)) << "no " << type << " event for " << address;
        EXPECT_EQ(event_of(v), type);
        EXPECT_EQ(v.str({"port", "address"}), address);
        return v;
    }
};

// quibex_ports' flat add documents, first one per address.
std::vector<json_value> ports_documents(const std::string& out_path, size_t count)
{
    std::vector<json_value> docs;
    wait_until([&] {
        std::string error;
        docs.clear();
        return json_parse_stream(read_file(out_path), &docs, &error) && docs.size() >= count;
    }, 10000);
    return docs;
}

TEST_F(Discovery, PortsNamedAsQuibexPortsNamesThemAndEventsAsBoardsComeRebootAndGo)
{
    sim({"plug", "1", "pid=0x0483", "ver=0x0279", "com=7", "serial=10000010"});
    sim({"plug", "2", "pid=0x0486", "ver=0x0276", "serial=none"});
    start();
    json_value hello = client.ask("HELLO 1 \"arduino-cli test\"");
    EXPECT_EQ(event_of(hello), "hello");
    EXPECT_EQ(hello.get("protocolVersion") ? hello.get("protocolVersion")->number : 0, 1);
    expect_ok("START_SYNC", "start_sync");
    // The burst, newest record first, as quibex_ports reports them.
    json_value first = expect_event("add", at2), second = expect_event("add", at1);

    background_child ports;
    std::string ports_out = world.dir + "/ports-out.txt";
    ASSERT_TRUE(ports.start({bin("quibex_ports")}, ports_out, "", world.env()));
    auto docs = ports_documents(ports_out, 2);
    ports.stop(500);
    ASSERT_EQ(docs.size(), 2u) << read_file(ports_out);
    for (auto pair : {std::make_pair(&first, &docs[0]), std::make_pair(&second, &docs[1])}) {
        const json_value& ours = *pair.first->get("port");
        const json_value& theirs = *pair.second;
        EXPECT_EQ(ours.str({"address"}), theirs.str({"address"}));
        EXPECT_EQ(ours.str({"label"}), theirs.str({"label"}));
        EXPECT_EQ(ours.str({"protocol"}), theirs.str({"protocol"}));
        EXPECT_EQ(ours.str({"properties", "vid"}), "0x" + theirs.str({"vid"}));
        EXPECT_EQ(ours.str({"properties", "pid"}), "0x" + theirs.str({"pid"}));
        EXPECT_EQ(ours.str({"properties", "serialNumber"}), theirs.str({"iserial"}));
        EXPECT_EQ(ours.str({"properties", "boardName"}), theirs.str({"boardName"}));
    }
    EXPECT_EQ(second.str({"port", "label"}), "COM7 (Quibex Spruce) Serial");
    EXPECT_EQ(second.str({"port", "hardwareId"}), "1000001");
    EXPECT_EQ(first.get("port")->get("hardwareId"), nullptr) << "a board without a serial number has no identity";

    sim({"plug", "3", "pid=0x0483", "com=9", "serial=30000000"});
    EXPECT_EQ(expect_event("add", at3).str({"port", "properties", "serialNumber"}), "3000000");

    // Into the bootloader and back inside the grace: adds for the address, never a removal.
    sim({"reboot", "1"});
    json_value boot = expect_event("add", at1);
    EXPECT_EQ(boot.str({"port", "properties", "pid"}), "0x0478");
    sim({"run", "1"});
    json_value back = expect_event("add", at1);
    while (back.str({"port", "properties", "pid"}) != "0x0483" && event_of(back) == "add") back = expect_event("add", at1);
    EXPECT_EQ(back.str({"port", "label"}), "COM7 (Quibex Spruce) Serial");
    EXPECT_TRUE(client.quiet_for(2000)) << "a reboot inside the grace is not a removal";

    // Unplugged for good: one remove, and not before the grace is over.
    auto t0 = clock_type::now();
    sim({"unplug", "2"});
    json_value gone = expect_event("remove", at2);
    double waited = std::chrono::duration<double>(clock_type::now() - t0).count();
    EXPECT_GE(waited, 1.6);
    EXPECT_EQ(gone.str({"port", "protocol"}), "Quibex");

    expect_ok("STOP", "stop");
    sim({"unplug", "3"});
    EXPECT_TRUE(client.quiet_for(2500)) << "no events after STOP";
    expect_ok("QUIT", "quit");
    EXPECT_EQ(client.child.wait_exit(10000), 0);
}

TEST_F(Discovery, CommandsOutOfOrderAndBadInputAreAnsweredAndNeverEndIt)
{
    sim({"plug", "1", "pid=0x0483", "com=7", "serial=10000010"});
    start();
    struct step {
        std::string line;
        const char* event;
    };
    std::vector<step> steps = {
        {"START", "start"},
        {"LIST", "list"},
        {std::string("HEL\0LO 1 \"x\"", 12), "command_error"},    // a zero byte spoils the line
        {std::string(100000, 'H'), "command_error"},               // far beyond any command
        {"\x01\xff\xfe garbage {\"eventType\":\"add\"}", "command_error"},
        {"HELLO 1", "hello"},
        {"HELLO 1 \"x\"\r", "hello"},                               // CR LF line ends are taken
        {"HELLO 1 \"x\"", "hello"},
        {"LIST", "list"},
        {"STOP", "stop"},
        {"START", "start"},
        {"START_SYNC", "start_sync"},
        {"NOPE", "command_error"},
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        json_value v = client.ask(steps[i].line);
        EXPECT_EQ(event_of(v), steps[i].event) << i;
        // Only the well-formed HELLO and START succeed.
        bool ok = i == 6 || i == 10;
        EXPECT_EQ(is_error(v), !ok) << i << " " << v.str({"message"});
        EXPECT_NE(v.str({"message"}), "") << i;
    }
    // Blank lines ask nothing; a LIST in the polling mode lists the board.
    json_value list = client.ask("\n\nLIST");
    EXPECT_EQ(event_of(list), "list");
    const json_value* ports = list.get("ports");
    ASSERT_TRUE(ports && ports->kind == json_value::array_v);
    ASSERT_EQ(ports->items.size(), 1u);
    EXPECT_EQ(ports->items[0].str({"address"}), at1);
    EXPECT_EQ(ports->items[0].str({"label"}), "COM7 (Quibex Willow) Serial");
    EXPECT_TRUE(client.child.running());
    // The end of standard input ends it, as QUIT does, without an answer.
    client.child.close_stdin();
    EXPECT_EQ(client.child.wait_exit(10000), 0);
    EXPECT_TRUE(client.quiet_for(0));
}

}  // namespace
