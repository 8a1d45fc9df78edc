// The Windows build of quibex_ports under Wine against boards of the test bus, through Wine's
// own setupapi, HID stack and device notifications: list mode and the normal run (boards at
// start, behind a hub, arriving, leaving after the grace, a reboot into the bootloader and
// back), with the cfgmgr32 gap-filler and without it.
#include "tests/support/child_process.h"
#include "tests/support/json_reader.h"
#include "tests/support/loadersim_child.h"
#include "tests/support/wine_bus.h"
#include "tests/support/wine_sandbox.h"

#include <gtest/gtest.h>
#include <map>

namespace {

struct PortsWineBus : ::testing::Test {
    wine_sandbox wine;
    wine_bus bus{wine};
    background_child ports;

    void install(bool fill_gaps)
    {
        std::string why = wine.prepare("quibex_ports.exe");
        if (!why.empty() && wine.skip()) GTEST_SKIP() << why;
        ASSERT_EQ(why, "");
        why = bus.install(fill_gaps);
        ASSERT_EQ(why, "");
    }
    void ctl(const std::vector<std::string>& args)
    {
        child_result r = bus.ctl(args);
        ASSERT_EQ(r.exit_status, 0) << args[0] << ": " << r.err;
    }
    // Plugs a board and waits until Wine has every node of it up.
    void plug(std::vector<std::string> args)
    {
        const std::string socket = args[0];
        args.insert(args.begin(), "plug");
        ctl(args);
        ctl({"wait", socket, "ready", "60000"});
    }
    std::string out_path() const { return wine.work_dir() + "/out.txt"; }
    std::vector<json_value> docs() const
    {
        std::vector<json_value> d;
        std::string error, text = read_file(out_path());
        if (text.compare(0, 13, "quibex_ports,") == 0) text.erase(0, text.find('\n') + 1);  // the verbose banner
        json_parse_stream(text, &d, &error);
        return d;
    }
    // Waits for a document at the address whose label starts with label ("" for gone).
    bool wait_doc(const std::string& address, const std::string& label, int timeout_ms = 60000) const
    {
        return wait_until([&] {
            for (const json_value& d : docs())
                if (d.str({"address"}) == address && d.str({"label"}).compare(0, label.size(), label) == 0 &&
                    (!label.empty() || d.members.size() == 2))
                    return true;
            return false;
        }, timeout_ms);
    }
};

std::string doc(const std::string& address, const std::string& label, const char* pid, const char* iserial,
                const char* board = "Quibex Willow")
{
    return "{\n  \"address\": \"" + address + "\",\n  \"online\": true,\n  \"label\": \"" + label +
           "\",\n  \"vid\": \"16C0\",\n  \"pid\": \"" + pid + "\",\n  \"iserial\": \"" + iserial +
           "\",\n  \"boardName\": \"" + board + "\",\n  \"protocol\": \"Quibex\"\n}\n";
}

std::string gone(const std::string& address)
{
    return "{\n  \"address\": \"" + address + "\",\n  \"online\": false\n}\n";
}

// The stream without the documents that repeat the last one of their location: a record is
// announced again, unchanged, when its node lists change (Wine adds a HID device's collection a
// moment after the device).
std::string settled(const std::string& text)
{
    std::string out;
    std::map<std::string, std::string> last;  // location -> its last document
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find("}\r\n", at);
        end = end == std::string::npos ? text.size() : end + 3;
        std::string cur = text.substr(at, end - at);
        at = end;
        size_t a = cur.find("\"address\": \"");
        std::string address = a == std::string::npos ? "" : cur.substr(a + 12, cur.find('"', a + 12) - a - 12);
        if (last[address] == cur) continue;
        last[address] = cur;
        out += cur;
    }
    return out;
}

TEST_F(PortsWineBus, BoardsAreNamedByTheirSocketsThroughWinesDeviceStack)
{
    install(true);
    if (HasFatalFailure() || IsSkipped()) return;
    plug({"2", "com=4", "ver=0x0100", "code=36", "serial=7654320"});
    plug({"1", "hub"});
    plug({"1.3", "com=5", "serial=22222220"});
    plug({"4", "pid=0x0486", "serial=33333330"});

    // List mode binds nothing: locations take their fallback texts. Wine lists the USB devices
    // by interface path, and records are announced newest first.
    child_result list = run_child(wine.argv("quibex_ports.exe", {"-L"}), "", 90000, wine.env());
    EXPECT_EQ(list.exit_status, 0);
    EXPECT_EQ(list.out, crlf("Port_#0004.Hub_#0001 hid#vid_16c0&pid_0486 (Quibex Willow) RawHID\n"
                             "Port_#0002.Hub_#0001 COM4 (Quibex) Serial\n"
                             "Port_#0003.Hub_#0002 COM5 (Quibex Willow) Serial\n"));

    loadersim_run loader;
    ASSERT_TRUE(loader.start({}));
    ASSERT_TRUE(ports.start(wine.argv("quibex_ports.exe"), out_path(), wine.work_dir() + "/err.txt", wine.env()));
    ASSERT_TRUE(wait_doc("usb:0/140000/0/2", "COM4")) << read_file(out_path());
    ASSERT_TRUE(wait_doc("usb:0/140000/0/4", "hid#")) << read_file(out_path());
    plug({"5", "com=6", "serial=44444440"});
    ASSERT_TRUE(wait_doc("usb:0/140000/0/5", "COM6")) << read_file(out_path());
    pause_ms(500);
    const std::string before = read_file(out_path());
    EXPECT_EQ(settled(before),
              crlf(doc("usb:0/140000/0/4", "hid#vid_16c0&pid_0486 (Quibex Willow) RawHID", "0486", "3333333") +
                   doc("usb:0/140000/0/2", "COM4 (Quibex) Serial", "0483", "765432", "Quibex") +
                   doc("usb:0/140000/0/1/3", "COM5 (Quibex Willow) Serial", "0483", "2222222") +
                   doc("usb:0/140000/0/5", "COM6 (Quibex Willow) Serial", "0483", "4444444")))
        << before;

    // Wine takes a rebooting board's nodes away and brings the others up one by one, so the
    // documents between depend on the moment of each scan; only location 2 has any, and the
    // bootloader's and the board's return are among them.
    ctl({"reboot", "2"});
    ASSERT_TRUE(wait_doc("usb:0/140000/0/2", "hid#vid_16c0&pid_0478")) << read_file(out_path());
    ctl({"run", "2"});
    ASSERT_TRUE(wait_doc("usb:0/140000/0/2", "COM4 (Quibex Spruce)")) << read_file(out_path());
    ctl({"unplug", "1"});
    ASSERT_TRUE(wait_doc("usb:0/140000/0/1/3", "")) << read_file(out_path());
    pause_ms(2500);  // past the grace of every absence: nothing else is reported gone
    // A board's unchanged document again as its nodes go one by one is no new document.
    const std::string out = settled(read_file(out_path())), settled_before = settled(before);
    ASSERT_EQ(out.compare(0, settled_before.size(), settled_before), 0);
    const std::string after = out.substr(settled_before.size());
    const std::string back = crlf(doc("usb:0/140000/0/2", "COM4 (Quibex Spruce) Serial", "0483", "765432", "Quibex Spruce") +
                                  gone("usb:0/140000/0/1/3"));
    ASSERT_GE(after.size(), back.size()) << after;
    EXPECT_EQ(after.substr(after.size() - back.size()), back) << after;
    EXPECT_NE(after.find(crlf(doc("usb:0/140000/0/2", "hid#vid_16c0&pid_0478 (Quibex Spruce) Bootloader", "0478", "765432",
                                  "Quibex Spruce"))),
              std::string::npos)
        << after;
    std::vector<json_value> rest;
    std::string error;
    ASSERT_TRUE(json_parse_stream(after, &rest, &error)) << error;
    for (size_t i = 0; i + 1 < rest.size(); ++i) EXPECT_EQ(rest[i].str({"address"}), "usb:0/140000/0/2") << after;
    EXPECT_TRUE(ports.running());
}

TEST_F(PortsWineBus, WithoutTheGapFillerBoardsHaveNoPortAndNothingHangs)
{
    install(false);
    if (HasFatalFailure() || IsSkipped()) return;
    plug({"2", "com=4"});
    plug({"3", "pid=0x0486", "serial=33333330"});
    child_result list = run_child(wine.argv("quibex_ports.exe", {"-L"}), "", 90000, wine.env());
    EXPECT_FALSE(list.timed_out);
    // What Wine or the program said, should the list not come.
    EXPECT_EQ(list.exit_status, 0) << list.err;
    EXPECT_EQ(list.out, crlf("Port_#0003.Hub_#0001 [no_device] (Quibex Willow) RawHID\n"
                             "Port_#0002.Hub_#0001 [no_device] (Quibex Willow) Serial\n"))
        << list.err;

    // The verbose run walks and dumps the tree through calls that answer nothing.
    loadersim_run loader;
    ASSERT_TRUE(loader.start({}));
    ASSERT_TRUE(ports.start(wine.argv("quibex_ports.exe", {"-v"}), out_path(), wine.work_dir() + "/err.txt", wine.env()));
    ASSERT_TRUE(wait_doc("Port_#0002.Hub_#0001", "[no_device]")) << read_file(wine.work_dir() + "/err.txt");
    ASSERT_TRUE(wait_doc("Port_#0003.Hub_#0001", "[no_device]"));
    ctl({"unplug", "3"});
    ASSERT_TRUE(wait_doc("Port_#0003.Hub_#0001", ""));
    EXPECT_TRUE(ports.running());
}

}  // namespace
