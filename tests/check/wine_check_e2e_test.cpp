// The check a person runs on Windows (windows-check.cmd starting quibex_check.exe), run under
// Wine's cmd against the Windows build and a board of the test bus, its prompts followed as a
// person would: with the real programs every step passes; with a program swapped for a stand-in
// that misbehaves, its step fails.
#include "tests/support/child_process.h"
#include "tests/support/loadersim_child.h"
#include "tests/support/wine_bus.h"
#include "tests/support/wine_sandbox.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <map>

namespace {

struct Broken {
    const char* program;   // its file name without .exe
    const char* behaviour; // what the stand-in does (tests/winbus/standin.c)
};

struct Case {
    const char* name;
    std::vector<Broken> broken;
    std::vector<std::string> outcomes;  // list mode, discovery, serial monitor, reboot ("" = either)
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const char* const steps[] = {"list mode", "discovery", "serial monitor", "reboot"};
const std::vector<std::string> board = {"2", "com=4", "serial=7654320"};

std::string windows_path(const std::string& unix_path)
{
    std::string out = "Z:";
    for (char c : unix_path) out += c == '/' ? '\\' : c;
    return out;
}

struct WindowsCheckWine : ::testing::TestWithParam<Case> {
    wine_sandbox wine;
    wine_bus bus{wine};
    loadersim_run loader;
    std::string tools;

    void SetUp() override
    {
        std::string why = wine.prepare("quibex_check.exe");
        if (!why.empty() && wine.skip()) GTEST_SKIP() << why;
        ASSERT_EQ(why, "");
        ASSERT_EQ(bus.install(true), "");
        plug();
        // The Windows stand-in Loader watching the bus, programming a board in its bootloader.
        write_file(wine.work_dir() + "/sketch.hex", ":0400000001020304F2\n:00000001FF\n");
        ASSERT_TRUE(loader.start({"--watch-boards", "--auto", "1", "--readable", "1", "--dir",
                                  windows_path(wine.work_dir() + "/"), "--file", "sketch.hex"},
                                 60000, wine.argv("loadersim.exe"), wine.env()));
        // The tools folder as the release archive has it, with the broken programs swapped.
        namespace fs = std::filesystem;
        tools = wine.work_dir() + "/tools";
        fs::create_directories(tools + "/real");
        for (const char* f : {"quibex_ports.exe", "quibex_serialmon.exe", "quibex_reboot.exe", "quibex_post_compile.exe",
                              "quibex_check.exe", "windows-check.cmd"})
            fs::copy_file(wine.windows_bin() + "/" + f, tools + "/" + f);
        for (const Broken& b : GetParam().broken) {
            const std::string exe = tools + "/" + b.program + ".exe";
            fs::rename(exe, tools + "/real/" + b.program + ".exe");
            fs::copy_file(wine.windows_bin() + "/winbus/standin.exe", exe);
            write_file(tools + "/" + b.program + ".standin", std::string(b.behaviour) + "\n");
        }
    }
    void plug()
    {
        std::vector<std::string> args = board;
        args.insert(args.begin(), "plug");
        ASSERT_TRUE(bus.ok(args));
        ASSERT_TRUE(bus.ok({"wait", "2", "ready", "60000"}));
    }
    // Starts the check as a person does and follows its prompts; its standard output and exit status.
    std::string run(int* status)
    {
        const std::string input = wine.work_dir() + "/input.txt", out = wine.work_dir() + "/check.out";
        write_file(input, "\r\n\r\n");  // Enter to start, and Enter for the launcher's pause
        background_child check;
        EXPECT_TRUE(check.start({"/bin/sh", "-c", "exec \"$@\" < \"$0\"", input, "/usr/bin/wine", "cmd", "/c",
                                 windows_path(tools) + "\\windows-check.cmd"},
                                out, wine.work_dir() + "/check.err", wine.env()));
        bool unplugged = false, replugged = false;
        bool ended = wait_until([&] {
            const std::string text = read_file(out);
            if (!unplugged && text.find(">>> Unplug the board now") != std::string::npos) {
                EXPECT_TRUE(bus.ok({"unplug", "2"}));
                unplugged = true;
            }
            if (unplugged && !replugged && text.find(">>> Plug it back in now") != std::string::npos) {
                plug();
                replugged = true;
            }
            return !check.running();
        }, 300000);
        EXPECT_TRUE(ended) << read_file(out);
        *status = check.stop();
        return read_file(out);
    }
};

// The outcome of each step in the check's summary.
std::map<std::string, std::string> summary(const std::string& out)
{
    std::map<std::string, std::string> outcomes;
    size_t at = out.find("== summary\r\n");
    if (at == std::string::npos) return outcomes;
    for (at += 12; at < out.size();) {
        size_t end = out.find("\r\n", at);
        if (end == std::string::npos) break;
        const std::string line = out.substr(at, end - at);
        at = end + 2;
        const std::string outcome = line.substr(0, 4);
        if (line.size() < 8 || (outcome != "PASS" && outcome != "FAIL" && outcome != "SKIP")) break;
        outcomes[line.substr(7)] = outcome;
    }
    return outcomes;
}

// The Linux path of the report, from the check's last line naming it.
std::string report_path(const std::string& out, const std::string& prefix)
{
    size_t at = out.rfind("report: ");
    if (at == std::string::npos || at + 11 > out.size() || out[at + 9] != ':') return "";
    std::string path = out.substr(at + 10, out.find(' ', at + 8) - at - 10);
    for (char& c : path) if (c == '\\') c = '/';
    const char drive = (char)std::tolower((unsigned char)out[at + 8]);
    return drive == 'z' ? path : prefix + "/drive_" + drive + path;
}

TEST_P(WindowsCheckWine, EachStepPassesWithItsProgramAndFailsWithoutIt)
{
    if (HasFatalFailure() || IsSkipped()) return;
    int status = -1;
    const std::string out = run(&status);
    std::map<std::string, std::string> outcomes = summary(out);
    bool any_failed = false;
    for (size_t i = 0; i < 4; ++i) {
        any_failed |= outcomes[steps[i]] == "FAIL";
        if (GetParam().outcomes[i].empty()) continue;
        EXPECT_EQ(outcomes[steps[i]], GetParam().outcomes[i]) << steps[i] << "\n" << out;
    }
    EXPECT_EQ(status, any_failed ? 1 : 0) << out;

    // The report holds everything the check printed (the launcher's pause prompt follows it).
    const std::string report = read_file(report_path(out, wine.prefix()));
    ASSERT_NE(report, "") << out;
    EXPECT_EQ(out.compare(0, report.size(), report), 0) << report;

    if (!GetParam().broken.empty()) return;
    // With the real programs the check saw the board where the bus put it, and the reboot
    // really went through the bootloader: the bus saw the 134-baud request, the Loader programmed it.
    EXPECT_NE(out.find("the board: COM4 (Quibex Willow) Serial at Port_#0002.Hub_#0001\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("the board's location: usb:0/140000/0/2\r\n"), std::string::npos) << out;
    EXPECT_NE(bus.ctl({"events"}).out.find("baud node=3 value=134"), std::string::npos);
    // The Loader notes the programming once the board already runs its new image.
    ASSERT_TRUE(loader.wait_for("programmed", 1, -1, 30000)) << read_file(loader.transcript);
    EXPECT_EQ(loader_texts(loader.events(), "programmed"), std::vector<std::string>{"usb:0/140000/0/2"});
}

INSTANTIATE_TEST_SUITE_P(
    Tools, WindowsCheckWine,
    ::testing::Values(
        Case{"RealPrograms", {}, {"PASS", "PASS", "PASS", "PASS"}},
        Case{"PortsExitsWithOne", {{"quibex_ports", "exit1"}}, {"FAIL", "FAIL", "SKIP", "SKIP"}},
        Case{"PortsListsNothing", {{"quibex_ports", "nothing"}}, {"FAIL", "FAIL", "SKIP", "SKIP"}},
        // The reboot's own watcher sees no removal when the bootloader comes back within the
        // grace, so that step may pass.
        Case{"PortsNeverSeesTheBoardReturn", {{"quibex_ports", "no-return"}}, {"PASS", "FAIL", "PASS", ""}},
        Case{"MonitorEndsAndRebootNeverReachesTheBootloader",
             {{"quibex_serialmon", "exit1"}, {"quibex_reboot", "nothing"}}, {"PASS", "PASS", "FAIL", "FAIL"}},
        Case{"MonitorNeverOpensAndRebootExitsWithOne",
             {{"quibex_serialmon", "silent"}, {"quibex_reboot", "exit1"}}, {"PASS", "PASS", "FAIL", "FAIL"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
