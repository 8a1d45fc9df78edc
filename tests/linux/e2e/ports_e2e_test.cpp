// quibex_ports and quibex_discovery of the native build on faked kernel devices: the list, the
// documents as boards come, go and reboot, and the locations, which must be the texts the
// Windows build gives for the same sockets (usb:0/140000/0/<root port>/<hub port>...).
#include "rig.h"

#include "portlist/port_list.h"
#include "tests/pluggable/protocol_client.h"
#include "tests/support/child_process.h"
#include "tests/support/json_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>

namespace {

using clock_type = std::chrono::steady_clock;
using testbed::Board;

bool same_json(const json_value& a, const json_value& b)
{
    if (a.kind != b.kind || a.boolean != b.boolean || a.number != b.number || a.text != b.text ||
        a.items.size() != b.items.size() || a.members.size() != b.members.size())
        return false;
    for (size_t i = 0; i < a.items.size(); ++i)
        if (!same_json(a.items[i], b.items[i])) return false;
    for (size_t i = 0; i < a.members.size(); ++i)
        if (a.members[i].first != b.members[i].first || !same_json(a.members[i].second, b.members[i].second))
            return false;
    return true;
}

// The documents without the adds that repeat the last document of their location unchanged: a
// board is announced again when its node list changes, and the kernel removes an unplugged
// board's nodes one by one, deepest first, so a scan between them sees the board with fewer
// nodes (the Windows build does the same as its nodes go). Removes are all kept.
std::vector<json_value> settled(const std::vector<json_value>& docs)
{
    std::vector<json_value> out;
    std::map<std::string, const json_value*> last; // location -> its last document
    for (const json_value& d : docs) {
        const json_value*& prev = last[d.str({"port", "address"})];
        if (d.str({"eventType"}) == "add" && prev && same_json(*prev, d)) continue;
        prev = &d;
        out.push_back(d);
    }
    return out;
}

struct Ports : testing::Test {
    rig r;
    std::string dir = make_temp_dir("native-ports");
    background_child ports;

    void TearDown() override
    {
        ports.stop(500);
        if (HasFailure()) std::fprintf(stderr, "stdout:\n%s\nstderr:\n%s\n", read_file(dir + "/out").c_str(),
                                       read_file(dir + "/err").c_str());
    }
    void start(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv = {rig::bin("quibex_ports")};
        argv.insert(argv.end(), args.begin(), args.end());
        ASSERT_TRUE(ports.start(argv, dir + "/out", dir + "/err"));
    }
    std::vector<json_value> docs()
    {
        std::vector<json_value> d;
        std::string error;
        for (int look = 0; look < 2; ++look) { // a look may meet a document half written
            d.clear();
            if (json_parse_stream(read_file(dir + "/out"), &d, &error)) return d;
            pause_ms(20);
        }
        ADD_FAILURE() << error;
        return d;
    }
    // Documents that pass pred, an unchanged add again not counted.
    template <class Pred> long count(Pred pred)
    {
        std::vector<json_value> d = settled(docs());
        return (long)std::count_if(d.begin(), d.end(), pred);
    }
    template <class Pred> bool wait_doc(Pred pred, int timeout_ms = 10000)
    {
        return wait_until([&] { return count(pred) > 0; }, timeout_ms);
    }
};

bool add_at(const json_value& d, const std::string& at, const char* pid)
{
    return d.str({"eventType"}) == "add" && d.str({"port", "address"}) == at &&
           d.str({"port", "prefs", "productId"}) == pid;
}
bool remove_at(const json_value& d, const std::string& at)
{
    return d.str({"eventType"}) == "remove" && d.str({"port", "address"}) == at;
}

// One machine with every personality, behind hubs up to three deep: the list names each
// board's node, and each -J2 document carries the location Windows gives that socket.
TEST_F(Ports, EveryPersonalityIsListedAndAnnouncedAtItsWindowsLocation)
{
    struct Case {
        const char* socket;
        Board board;
        const char* location;    // as the Windows build prints it on the simulated PC
        const char* list_line;   // quibex_ports -L (the deep hub's number is the kernel's: not kept)
        const char* label;       // the -J2 document's
        const char* serial;      // its prefs.serialNumber (the bootloader's serial is hex)
    } cases[] = {
        {"1", Board{testbed::PID_SEREMU, 0x0280, "4000010"}, "usb:0/140000/0/1",
         "Port_#0001.Hub_#0001 /dev/hidraw1 (Quibex Willow) RawHID", "/dev/hidraw1 RawHID", "400001"},
        {"2.3", Board{testbed::PID_COM, 0x0280, "12345670"}, "usb:0/140000/0/2/3",
         "Port_#0003.Hub_#0002 /dev/ttyACM0 (Quibex Willow) Serial", "/dev/ttyACM0 Serial", "1234567"},
        {"2.1", Board{testbed::PID_BOOTLOADER, 0x0280, "00BC614E"}, "usb:0/140000/0/2/1",
         "Port_#0001.Hub_#0002 [no_device] (Quibex Willow) Bootloader", "[no_device] Bootloader", "12345678"},
        {"3", Board{testbed::PID_DISK, 0x0277, "1000020"}, "usb:0/140000/0/3",
         "Port_#0003.Hub_#0001 /dev/hidraw4 (Quibex Pine) Unknown", "/dev/hidraw4 Unknown", "100002"},
        {"4.2.4.1", Board{testbed::PID_COM, 0x0279, "2000030"}, "usb:0/140000/0/4/2/4/1",
         "/dev/ttyACM1 (Quibex Spruce) Serial", "/dev/ttyACM1 Serial", "200003"},
    };
    r.m.plug_hub("2");
    r.m.plug_hub("4");
    r.m.plug_hub("4.2");
    r.m.plug_hub("4.2.4");
    for (const Case& c : cases) r.plug(c.socket, c.board);

    child_result list = run_child({rig::bin("quibex_ports"), "-L"}, "", 20000);
    ASSERT_EQ(list.exit_status, 0) << list.err;
    std::vector<std::string> lines = lines_of(list.out);
    EXPECT_EQ(lines.size(), std::size(cases)) << list.out;
    for (const Case& c : cases) {
        long found = count_lines(list.out, c.list_line);
        for (const std::string& l : lines)
            found += l.rfind("Port_#", 0) == 0 && l.substr(l.find(' ') + 1) == c.list_line;
        EXPECT_EQ(found, 1) << c.list_line << "\n" << list.out;
    }

    start({"-J2"});
    ASSERT_TRUE(wait_until([&] { return docs().size() >= std::size(cases); }, 10000));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.socket);
        EXPECT_EQ(location_of(c.socket), c.location);
        std::vector<json_value> d = docs();
        auto it = std::find_if(d.begin(), d.end(), [&](const json_value& v) {
            return v.str({"port", "address"}) == c.location;
        });
        ASSERT_NE(it, d.end());
        EXPECT_EQ(it->str({"port", "label"}), c.label);
        EXPECT_EQ(it->str({"port", "prefs", "serialNumber"}), c.serial);
        EXPECT_EQ(it->str({"port", "online"}), "true");
    }
}

// A board that goes is reported gone once, only after the grace; a board that reboots into
// its bootloader at the same socket within the grace is never reported gone. The grace runs on
// the program's clock, and under load a reboot may last longer: the time from the unplug until
// the add at the socket is seen bounds the absence the program measured (a report of it gone
// would come before that add), so only a reboot seen back within the grace shows anything, and
// one that was not is done again (bounded).
TEST_F(Ports, AnUnplugIsReportedOnceAfterTheGraceAndARebootInsideItNever)
{
    const std::string at1 = location_of("1"), at3 = location_of("2.3");
    r.m.plug_hub("2");
    start({"-J2"});
    // Boards plugged while it runs: their adds come from the udev monitor's wake-up.
    r.plug("1", Board{});
    r.plug("2.3", Board{testbed::PID_SEREMU, 0x0280, "4000010"});
    ASSERT_TRUE(wait_doc([&](const json_value& d) { return add_at(d, at1, "0483"); }));
    ASSERT_TRUE(wait_doc([&](const json_value& d) { return add_at(d, at3, "0486"); }));

    auto t0 = clock_type::now();
    r.m.unplug("2.3");
    ASSERT_TRUE(wait_doc([&](const json_value& d) { return remove_at(d, at3); }));
    double gone_s = std::chrono::duration<double>(clock_type::now() - t0).count();
    EXPECT_GE(gone_s, 1.0) << "reported gone before the grace";

    // The reboot: the application leaves and the bootloader comes at the same socket; then the
    // bootloader leaves and the application comes back.
    const Board boards[2] = {Board{testbed::PID_BOOTLOADER, 0x0280, "12345670"}, Board{}};
    const char* pids[2] = {"0478", "0483"};
    long adds[2] = {0, 1};
    bool shown[2] = {false, false}; // a switch to that board back within the grace
    long excused = 0;               // reports of switches that took longer
    for (int n = 0; n < 10 && !(shown[0] && shown[1]); ++n) {
        const int to = n % 2;
        auto is_remove = [&](const json_value& d) { return remove_at(d, at1); };
        auto is_add = [&](const json_value& d) { return add_at(d, at1, pids[to]); };
        const long removes = count(is_remove);
        auto since = clock_type::now();
        r.m.unplug("1");
        pause_ms(int(PURGE_GRACE_SECONDS * 1000 / 4)); // away a while, as a restarting board is
        r.plug("1", boards[to]);
        ASSERT_TRUE(wait_until([&] { return count(is_add) == adds[to] + 1; }, 10000)) << pids[to];
        ++adds[to];
        if (std::chrono::duration<double>(clock_type::now() - since).count() > PURGE_GRACE_SECONDS) {
            excused += count(is_remove) - removes;
            continue;
        }
        shown[to] = true;
        EXPECT_EQ(count(is_remove), removes) << "reported gone while rebooting to " << pids[to];
    }
    ASSERT_TRUE(shown[0] && shown[1]) << "no reboot each way came back within the grace";
    pause_ms(2500); // a report after a board came back would show by now
    EXPECT_EQ(count([&](const json_value& d) { return remove_at(d, at1); }), excused);
    EXPECT_EQ(count([&](const json_value& d) { return remove_at(d, at3); }), 1);
    EXPECT_EQ(count([&](const json_value& d) { return add_at(d, at3, "0486"); }), 1);
}

// The kernel takes an unplugged board's devices away one by one, deepest first, each with its
// "remove": scans between see the USB device with fewer of its nodes. The board is announced
// again unchanged (its port kept), never as a board without its port, and reported gone once.
TEST_F(Ports, ABoardLosingItsNodesOneByOneKeepsItsDocumentAndIsGoneOnce)
{
    const struct {
        Board board;
        const char* pid;
        const char* label;
    } cases[] = {
        {Board{}, "0483", "/dev/ttyACM0 Serial"},
        {Board{testbed::PID_SEREMU, 0x0280, "4000010"}, "0486", "/dev/hidraw1 RawHID"},
    };
    start({"-J2"});
    const std::string at = location_of("1");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const size_t first = docs().size();
        auto here = [&] { // this board's documents from the first with its port
            std::vector<json_value> d = docs();
            d.erase(d.begin(), d.begin() + (long)std::min(first, d.size()));
            d.erase(std::remove_if(d.begin(), d.end(),
                                   [&](const json_value& v) { return v.str({"port", "address"}) != at; }),
                    d.end());
            auto full = std::find_if(d.begin(), d.end(), [&](const json_value& v) {
                return v.str({"port", "label"}) == c.label;
            });
            d.erase(d.begin(), full);
            return d;
        };
        auto adds = [&] {
            std::vector<json_value> d = here();
            return std::count_if(d.begin(), d.end(), [&](const json_value& v) { return add_at(v, at, c.pid); });
        };
        const testbed::Plugged plugged = r.plug("1", c.board);
        ASSERT_TRUE(wait_until([&] { return adds() > 0; }, 10000));
        std::vector<std::string> nodes;
        for (const std::string& s : plugged.devices)
            if (s != plugged.syspath) nodes.push_back(s);
        std::sort(nodes.begin(), nodes.end(),
                  [](const std::string& x, const std::string& y) { return x.size() > y.size(); });
        for (const std::string& s : nodes) ASSERT_TRUE(r.m.remove_one("1", s)) << s;
        // A scan of the USB device alone announces it again.
        ASSERT_TRUE(wait_until([&] { return adds() > 1; }, 10000));
        r.m.unplug("1");
        auto is_remove = [&](const json_value& v) { return remove_at(v, at); };
        ASSERT_TRUE(wait_until([&] {
            std::vector<json_value> d = here();
            return std::any_of(d.begin(), d.end(), is_remove);
        }, 10000));
        pause_ms(500); // a second report of it gone, or a late add, would show by now

        std::vector<json_value> d = here();
        ASSERT_GE(d.size(), 3u);
        for (size_t i = 0; i + 1 < d.size(); ++i) {
            EXPECT_TRUE(same_json(d[i], d[0])) << "document " << i << ": " << d[i].str({"port", "label"});
        }
        EXPECT_TRUE(is_remove(d.back()));
        EXPECT_EQ(settled(d).size(), 2u);
    }
}

// The pluggable discovery over the same machine: the list, then the events of a plug and an
// unplug after START_SYNC.
TEST(NativeDiscovery, ListsAndFollowsBoardsAtTheirLocations)
{
    rig r;
    r.m.plug_hub("2");
    r.plug("2.3", Board{});
    std::string dir = make_temp_dir("native-discovery");
    protocol_client client;
    ASSERT_TRUE(client.start({rig::bin("quibex_discovery")}, {}, dir + "/err"));
    EXPECT_EQ(event_of(client.ask("HELLO 1 \"test\"")), "hello");
    EXPECT_EQ(event_of(client.ask("START")), "start");
    json_value list = client.ask("LIST");
    ASSERT_EQ(event_of(list), "list");
    const json_value* ports = list.get("ports");
    ASSERT_TRUE(ports && ports->items.size() == 1u) << read_file(dir + "/err");
    EXPECT_EQ(ports->items[0].str({"address"}), "usb:0/140000/0/2/3");
    EXPECT_EQ(ports->items[0].str({"properties", "pid"}), "0x0483");
    EXPECT_EQ(event_of(client.ask("STOP")), "stop");

    EXPECT_EQ(event_of(client.ask("START_SYNC")), "start_sync");
    // The next event but an add that repeats its address's last one unchanged, as a leaving
    // board's is while its nodes go one by one.
    std::map<std::string, json_value> last;
    auto next = [&](json_value* e) {
        for (int n = 0; n < 10; ++n) {
            if (!client.next(e)) return false;
            json_value& prev = last[e->str({"port", "address"})];
            if (event_of(*e) == "add" && same_json(prev, *e)) continue;
            prev = *e;
            return true;
        }
        return false;
    };
    json_value v;
    ASSERT_TRUE(next(&v));
    EXPECT_EQ(event_of(v), "add");
    EXPECT_EQ(v.str({"port", "address"}), "usb:0/140000/0/2/3");
    r.plug("2.1", Board{testbed::PID_SEREMU, 0x0280, "4000010"});
    ASSERT_TRUE(next(&v));
    EXPECT_EQ(event_of(v), "add");
    EXPECT_EQ(v.str({"port", "address"}), "usb:0/140000/0/2/1");
    r.m.unplug("2.3");
    ASSERT_TRUE(next(&v));
    EXPECT_EQ(event_of(v), "remove");
    EXPECT_EQ(v.str({"port", "address"}), "usb:0/140000/0/2/3");
    EXPECT_EQ(event_of(client.ask("QUIT")), "quit");
    EXPECT_EQ(client.child.wait_exit(5000), 0);
}

} // namespace
