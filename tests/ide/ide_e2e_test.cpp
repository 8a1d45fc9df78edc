// The board package with the 1.x IDE's real parts, as Debian installs them, on the simulated PC:
// arduino-builder compiles a sketch with it and its post-build hook hands the image to the
// stand-in Loader; the IDE's own code forms and runs the upload recipe; the IDE's discovery
// manager runs the package's discovery and lists the boards as they come, go and reboot; the
// recipes of the pluggable protocols name programs that speak them.
#include "tests/pluggable/protocol_client.h"
#include "tests/support/child_process.h"
#include "tests/support/loadersim_child.h"
#include "tests/support/simpc_world.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

const char* const ide_classpath = "/usr/share/arduino/lib/*";

// A sketchbook's hardware folder holding the board package as quibex/boards, installed from
// this build by cmake --install (so its tools/ are the Linux build's programs); the IDE harness
// compiled beside it.
struct ide_world {
    std::string dir, hardware, platform, tools, classes;

    void SetUp()
    {
        dir = make_temp_dir("ide");
        hardware = dir + "/hardware";
        platform = hardware + "/quibex/boards";
        tools = platform + "/tools";
        child_result install = run_child({QUIBEX_CMAKE, "--install", QUIBEX_BUILD_DIR, "--prefix", platform});
        ASSERT_EQ(install.exit_status, 0) << install.out << install.err;
        for (const char* p : {"quibex_post_compile", "quibex_reboot", "quibex_ports", "quibex_serialmon"})
            ASSERT_TRUE(fs::exists(tools + "/" + p)) << p;
        classes = dir + "/classes";
        fs::create_directories(classes);
        child_result javac = run_child({"/usr/bin/javac", "-cp", ide_classpath, "-d", classes, QUIBEX_IDE_HARNESS});
        ASSERT_EQ(javac.exit_status, 0) << javac.err;
    }

    std::vector<std::string> harness(const std::vector<std::string>& args) const
    {
        std::vector<std::string> argv = {"/usr/bin/java", "-cp", classes + ":" + ide_classpath, "IdeHarness"};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
};

std::string write_sketch(const std::string& dir)
{
    fs::create_directories(dir + "/Blink");
    write_file(dir + "/Blink/Blink.ino", "int ticks;\nvoid setup() { ticks = 1; }\nvoid loop() { ticks++; }\n");
    return dir + "/Blink/Blink.ino";
}

std::vector<std::string> loader_commands(const loadersim_run& loader)
{
    std::vector<std::string> cmds;
    for (const std::string& c : loader_texts(loader.events(), "cmd"))
        if (c.rfind("log:", 0) != 0 && c != "status") cmds.push_back(c);
    return cmds;
}

bool has(const std::vector<std::string>& all, const std::string& one)
{
    return std::find(all.begin(), all.end(), one) != all.end();
}

struct BoardPackage : testing::Test {
    ide_world ide;
    simpc_world world;
    loadersim_run loader;
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(ide.SetUp());
        ASSERT_TRUE(world.start("ide"));
    }
    void plug(const std::string& socket, const std::string& com, const std::string& serial)
    {
        ASSERT_EQ(world.ask({"plug", socket, "pid=0x0483", "ver=0x0279", "com=" + com, "serial=" + serial})
                      .rfind("ok", 0), 0u);
    }
    bool programmed(const std::string& location)
    {
        return has(loader_texts(loader.events(), "programmed"), location);
    }
};

TEST_F(BoardPackage, TheBuilderCompilesASketchAndItsPostBuildHookHandsTheImageToTheLoader)
{
    plug("2", "4", "20000020");
    ASSERT_TRUE(loader.start({"--watch-boards"}, 5000, {}, world.env()));
    std::string build = ide.dir + "/build";
    fs::create_directories(build);
    child_result r = run_child({"/usr/bin/arduino-builder", "-hardware", "/usr/share/arduino-builder",
                                "-hardware", ide.hardware, "-tools", "/usr/bin", "-fqbn", "quibex:boards:spruce",
                                "-build-path", build, write_sketch(ide.dir + "/sketches")},
                               "", 120000, world.env());
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    ASSERT_TRUE(fs::exists(build + "/Blink.ino.hex"));

    // The hook's quibex_post_compile loaded the build folder and the file, which the Loader could
    // read as Intel HEX, and switched automatic mode on; a build alone reboots no board.
    std::vector<std::string> cmds = loader_commands(loader);
    EXPECT_TRUE(has(cmds, "dir:" + build + "\\")) << testing::PrintToString(cmds);
    EXPECT_TRUE(has(cmds, "file:Blink.ino.hex")) << testing::PrintToString(cmds);
    EXPECT_TRUE(has(cmds, "auto:on"));
    EXPECT_FALSE(has(cmds, "show:arduino_attempt_reboot"));
    std::vector<loader_event> status = loader_events(loader.events(), "status");
    ASSERT_FALSE(status.empty());
    std::vector<std::string> last = loader_status_lines(status.back());
    EXPECT_TRUE(has(last, "readable:1")) << testing::PrintToString(last);
    EXPECT_TRUE(transcript_select(world.transcript(), {{"what", "reboot"}}).empty());

    // Upload as the 1.x IDE forms it: only the port's address; the board there is programmed.
    child_result up = run_child(ide.harness({"upload", ide.hardware, "quibex", "boards", "spruce",
                                             "serial.port=usb:0/140000/0/2", "build.path=" + build,
                                             "build.project_name=Blink.ino", "upload.verbose=false"}),
                                "", 60000, world.env());
    EXPECT_NE(up.out.find("argv -port=usb:0/140000/0/2\n"), std::string::npos) << up.out;
    EXPECT_NE(up.out.find("argv -reboot\n"), std::string::npos) << up.out;
    EXPECT_NE(up.out.find("exit 0\n"), std::string::npos) << up.out << up.err;
    EXPECT_TRUE(wait_until([&] { return programmed("usb:0/140000/0/2"); }, 10000));
    EXPECT_EQ(world.ask({"wait", "app", "2", "timeout=10000"}).rfind("ok", 0), 0u);
}

TEST_F(BoardPackage, TheUploadRecipeWithPortLabelAndProtocolRebootsOnlyTheBoardAtThatAddress)
{
    plug("2", "4", "20000020");
    plug("3", "5", "30000030");
    ASSERT_TRUE(loader.start({"--watch-boards"}, 5000, {}, world.env()));
    std::string build = ide.dir + "/build";
    fs::create_directories(build);
    write_file(build + "/Blink.ino.hex", ":100000000C9434000C9446000C9446000C9446006A\r\n:00000001FF\r\n");

    // The values a pluggable-discovery IDE fills in for a port of the Quibex protocol, verbose.
    child_result up = run_child(ide.harness({"upload", ide.hardware, "quibex", "boards", "willow",
                                             "upload.port.address=usb:0/140000/0/3", "upload.port.label=COM5",
                                             "upload.port.protocol=Quibex", "build.path=" + build,
                                             "build.project_name=Blink.ino", "upload.verbose=true"}),
                                "", 60000, world.env());
    std::string argv_lines = "argv " + ide.tools + "/quibex_post_compile\nargv -file=Blink.ino\nargv -path=" + build +
                             "\nargv -tools=" + ide.tools + "\nargv -board=QUIBEX_WILLOW\n"
                             "argv -port=usb:0/140000/0/3\nargv -portlabel=COM5\nargv -portprotocol=Quibex\n"
                             "argv -reboot\nargv -v\n";
    EXPECT_EQ(up.out.rfind(argv_lines, 0), 0u) << up.out;
    EXPECT_NE(up.out.find("exit 0\n"), std::string::npos) << up.out << up.err;
    EXPECT_NE(up.err.find("Only location usb:0/140000/0/3 will be tried"), std::string::npos) << up.err;
    EXPECT_TRUE(wait_until([&] { return programmed("usb:0/140000/0/3"); }, 10000));
    EXPECT_EQ(world.ask({"wait", "app", "3", "timeout=10000"}).rfind("ok", 0), 0u);
    EXPECT_TRUE(transcript_select(world.transcript(), {{"what", "reboot"}, {"at", "2"}}).empty());
}

// The argv lines the harness printed, without their "argv " prefix.
std::vector<std::string> argv_of(const std::string& out)
{
    std::vector<std::string> argv;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("argv ", 0) == 0) argv.push_back(line.substr(5));
    return argv;
}

// The boards of a boards.txt that a port with these properties is recognised as: every
// upload_port.N.<key>=<value> line of one N must match.
std::vector<std::string> boards_for(const std::string& boards_txt, const json_value& properties)
{
    std::map<std::string, std::map<std::string, std::map<std::string, std::string>>> wanted;
    std::ifstream in(boards_txt);
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find('='), mark = line.find(".upload_port.");
        if (line.empty() || line[0] == '#' || eq == std::string::npos || mark == std::string::npos || mark > eq)
            continue;
        std::string rest = line.substr(mark + 13, eq - mark - 13);
        size_t dot = rest.find('.');
        if (dot == std::string::npos) continue;
        wanted[line.substr(0, mark)][rest.substr(0, dot)][rest.substr(dot + 1)] = line.substr(eq + 1);
    }
    std::vector<std::string> found;
    for (const auto& [board, sets] : wanted)
        for (const auto& [n, pairs] : sets) {
            bool all = true;
            for (const auto& [key, value] : pairs) {
                const json_value* v = properties.get(key);
                all = all && v && v->kind == json_value::string_v && v->text == value;
            }
            if (all) { found.push_back(board); break; }
        }
    return found;
}

TEST_F(BoardPackage, ThePluggableRecipesNameTheProgramsThatSpeakThoseProtocols)
{
    plug("1", "3", "10000010");  // release 0x0279: a Quibex Spruce
    ASSERT_EQ(world.ask({"plug", "2", "pid=0x0483", "ver=0x0100", "com=4", "serial=20000020"}).rfind("ok", 0), 0u);
    auto recipe = [&](const std::string& key) {
        child_result r = run_child(ide.harness({"recipe", ide.hardware, "quibex", "boards", key}));
        EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
        return argv_of(r.out);
    };

    std::vector<std::string> discovery = recipe("pluggable_discovery.quibex.pattern");
    ASSERT_EQ(discovery, std::vector<std::string>{ide.tools + "/quibex_discovery"});
    protocol_client client;
    ASSERT_TRUE(client.start(discovery, world.env(), ide.dir + "/discovery-err.txt"));
    json_value hello = client.ask("HELLO 1 \"board package test\"");
    EXPECT_EQ(event_of(hello), "hello");
    EXPECT_EQ(hello.get("protocolVersion") ? hello.get("protocolVersion")->number : 0, 1);
    EXPECT_EQ(event_of(client.ask("START_SYNC")), "start_sync");
    // The Spruce is recognised as the spruce board and nothing else; a board whose model is not
    // known yet is recognised as none.
    std::map<std::string, std::vector<std::string>> recognised;
    for (int i = 0; i < 10 && recognised.size() < 2; ++i) {
        json_value add;
        ASSERT_TRUE(client.next(&add, 20000));
        ASSERT_EQ(event_of(add), "add");
        const json_value* port = add.get("port");
        ASSERT_TRUE(port && port->get("properties"));
        recognised[port->str({"address"})] = boards_for(ide.platform + "/boards.txt", *port->get("properties"));
    }
    EXPECT_EQ(recognised["usb:0/140000/0/1"], std::vector<std::string>{"spruce"});
    EXPECT_EQ(recognised["usb:0/140000/0/2"], std::vector<std::string>{});
    EXPECT_EQ(event_of(client.ask("QUIT")), "quit");

    std::vector<std::string> monitor = recipe("pluggable_monitor.pattern.Quibex");
    ASSERT_EQ(monitor, std::vector<std::string>{ide.tools + "/quibex_monitor"});
    protocol_client mon;
    ASSERT_TRUE(mon.start(monitor, world.env(), ide.dir + "/monitor-err.txt"));
    EXPECT_EQ(event_of(mon.ask("HELLO 1 \"board package test\"")), "hello");
    EXPECT_EQ(event_of(mon.ask("QUIT")), "quit");
}

// The harness's view: every list of Quibex ports it printed, address -> label.
using port_list = std::map<std::string, std::string>;

std::vector<port_list> port_lists(const std::string& out)
{
    std::vector<port_list> lists;
    std::istringstream in(out);
    std::string line;
    size_t expected = 0;
    port_list now;
    while (std::getline(in, line)) {
        if (line.rfind("ports ", 0) == 0) {
            expected = std::stoul(line.substr(6));
            now.clear();
        } else if (line.rfind("port ", 0) == 0) {
            std::string rest = line.substr(5);
            size_t bar = rest.find('|');
            size_t bar2 = rest.rfind('|');
            if (bar == std::string::npos || bar2 == bar) continue;
            now[rest.substr(0, bar)] = rest.substr(bar + 1, bar2 - bar - 1);
            if (rest.substr(bar2 + 1) != "Quibex") now["bad protocol"] = line;
        } else {
            continue;
        }
        if (now.size() == expected) lists.push_back(now);
    }
    return lists;
}

TEST_F(BoardPackage, TheIdesDiscoveryListsBoardsAsTheyComeGoAndReboot)
{
    plug("1", "3", "10000010");
    ASSERT_EQ(world.ask({"set", "1", "reboot_delay=200"}).rfind("ok", 0), 0u);
    background_child discovery;
    std::string out = ide.dir + "/discovery.txt";
    ASSERT_TRUE(discovery.start(ide.harness({"discover", ide.hardware, "quibex", "boards"}), out,
                                ide.dir + "/discovery-err.txt", world.env()));
    auto lists = [&] { return port_lists(read_file(out)); };
    auto now_is = [&](const port_list& want) {
        return wait_until([&] { auto l = lists(); return !l.empty() && l.back() == want; }, 20000);
    };
    const std::string at1 = "usb:0/140000/0/1", at2 = "usb:0/140000/0/2";

    ASSERT_TRUE(now_is({{at1, "COM3 Serial"}})) << read_file(out) << read_file(ide.dir + "/discovery-err.txt");
    // The IDE started the 1.x discovery alone: the pluggable one is for the 2.x IDE.
    std::string text = read_file(out);
    EXPECT_EQ(text.rfind("discoverer quibex " + ide.tools + "/quibex_ports -J2\nports", 0), 0u) << text;

    world.ok({"plug", "2", "pid=0x0486", "ver=0x0276", "serial=30000030"});
    ASSERT_TRUE(now_is({{at1, "COM3 Serial"}, {at2, "hid#vid_16c0&pid_0486 RawHID"}})) << read_file(out);

    // A reboot into the bootloader and back: the port stays listed, its label follows the board.
    size_t before = lists().size();
    world.ok({"reboot", "1"});
    ASSERT_TRUE(wait_until([&] {
        for (const port_list& l : lists())
            if (l.count(at1) && l.at(at1).find("Bootloader") != std::string::npos) return true;
        return false;
    }, 20000)) << read_file(out);
    world.ok({"run", "1"});
    ASSERT_TRUE(now_is({{at1, "COM3 Serial"}, {at2, "hid#vid_16c0&pid_0486 RawHID"}})) << read_file(out);
    std::vector<port_list> seen = lists();
    for (size_t i = before; i < seen.size(); ++i) EXPECT_EQ(seen[i].count(at1), 1u) << read_file(out);

    world.ok({"unplug", "2"});
    EXPECT_TRUE(now_is({{at1, "COM3 Serial"}})) << read_file(out);
    for (const port_list& l : lists()) EXPECT_EQ(l.count("bad protocol"), 0u) << read_file(out);

    // Ended, the IDE ends the discovery program too: its window leaves the simulated PC.
    discovery.stop(10000);
    EXPECT_EQ(world.ask({"wait", "subscribers", "0", "timeout=10000"}).rfind("ok", 0), 0u);
}

}  // namespace
