#include "reboot_e2e.h"

#include "platform/net.h"
#include "runtime/support_notice.h"
#include "tests/support/scripted_peer.h"

const std::string reboot_support_notice =
    "This error should never happen.  Please report this to " QUIBEX_SUPPORT_ADDRESS
    ".  In Quibex Loader, click Help > Verbose Info, then click Log > Save As and attach the log file "
    "to your message.  The log info is essential for any hope of figuring out what went wrong here!";

void RebootTool::SetUp()
{
    ASSERT_TRUE(world.start("reboot-e2e"));
    out_path = world.dir + "/reboot-out.txt";
    err_path = world.dir + "/reboot-err.txt";
}

void RebootTool::start_loader(strings args)
{
    strings all = {"--control-port", std::to_string(LOADER_CONTROL_PORT), "--readable", "1"};
    all.insert(all.end(), args.begin(), args.end());
    ASSERT_TRUE(loader.start(all));
}

void RebootTool::start_watching_loader(strings args)
{
    // Intel HEX: four data bytes at address 0, then the end record. 04+01+02+03+04 is 0E, so the
    // checksum is F2. The file has to exist before the Loader that names it starts.
    write_file(world.dir + "/sketch.hex", ":0400000001020304F2\n:00000001FF\n");
    strings all = {"--watch-boards", "--dir", world.dir + "/", "--file", "sketch.hex"};
    all.insert(all.end(), args.begin(), args.end());
    start_loader(all);
}

void RebootTool::wait_programmed(const std::string& socket, const std::string& location)
{
    EXPECT_TRUE(loader.wait_for("programmed", 1, -1, 10000));
    auto events = loader.events();
    // Whole lists are compared, so a second event or another location fails as well.
    EXPECT_EQ(loader_texts(events, "board-online"), strings{location});
    EXPECT_EQ(loader_texts(events, "programmed"), strings{location});
    std::string reply = world.ask({"wait", "app", socket, "timeout=10000"});
    EXPECT_EQ(reply.rfind("ok", 0), 0u) << reply;
}

void RebootTool::plug(const std::string& socket, const strings& keys)
{
    strings words = {"plug", socket};
    words.insert(words.end(), keys.begin(), keys.end());
    std::string reply = world.ask(words);
    ASSERT_EQ(reply.rfind("ok", 0), 0u) << reply;
}

static strings tool_argv(const strings& args)
{
    strings argv = {std::string(QUIBEX_BIN_DIR) + "/quibex_reboot"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

child_result RebootTool::run(const strings& args, int timeout_ms)
{
    return run_child(tool_argv(args), "", timeout_ms, world.env());
}

void RebootTool::start(const strings& args)
{
    ASSERT_TRUE(tool.start(tool_argv(args), out_path, err_path, world.env()));
}

child_result RebootTool::finish(int timeout_ms)
{
    child_result r;
    // The timeout is noted before stop, which runs in both cases and whose status alone would not
    // tell them apart.
    r.timed_out = !wait_until([&] { return !tool.running(); }, timeout_ms);
    r.exit_status = tool.stop();
    r.out = read_file(out_path);
    r.err = read_file(err_path);
    return r;
}

std::string RebootTool::control(const std::string& line)
{
    net_socket s = net_tcp_socket();
    std::string answer;
    // A failure at any step leaves the answer empty, so a caller expecting "Ok" fails, and the
    // socket is closed on every path.
    if (net_connect_loopback(s, LOADER_CONTROL_PORT) && peer_send(s, line + "\n")) peer_read_line(s, answer);
    net_close(s);
    return answer;
}

void RebootTool::came_online_after_reboot(const std::string& socket)
{
    std::string reply = world.ask({"wait", "bootloader", socket, "timeout=15000"});
    ASSERT_EQ(reply.rfind("ok", 0), 0u) << "board " << socket << " did not reboot: " << reply;
    ASSERT_EQ(control("came-online"), "Ok");
}

static std::vector<loader_event> settled(const loadersim_run& loader)
{
    wait_until([&] {
        auto e = loader.events();
        // With no link opened, 0 equals 0 and the wait ends at once. After 5 s the events are
        // returned as they stand.
        return loader_events(e, "close").size() == loader_events(e, "open").size();
    }, 5000);
    return loader.events();
}

strings RebootTool::loader_commands()
{
    strings out;
    // "log:2" is dropped as a log batch, "status" is kept.
    for (const std::string& c : loader_texts(settled(loader), "cmd"))
        if (c.compare(0, 4, "log:") != 0) out.push_back(c);
    return out;
}

strings RebootTool::loader_log()
{
    auto events = settled(loader);
    EXPECT_TRUE(loader_events(events, "bad-log").empty());
    strings texts;
    for (const loader_event& e : loader_events(events, "log")) {
        EXPECT_EQ(e.tool, 2) << e.text;
        texts.push_back(e.text);
    }
    return texts;
}

std::vector<transcript_entry> RebootTool::devices(const std::map<std::string, std::string>& match)
{
    return transcript_select(world.transcript(), match);
}
