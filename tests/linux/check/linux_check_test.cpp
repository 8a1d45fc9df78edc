// scripts/linux-check.sh (its copy in the build's bin folder) run against a faked board: the
// real native programs pass every step, and a tools folder with one misbehaving program fails
// the step that runs it. The test plays the person and the board: it unplugs and replugs the
// board when the script's --replug command asks, prints to the monitor once the port is open,
// and answers a reboot request by coming back as the bootloader at the same socket.
#include "../e2e/rig.h"

#include "../support/pty_line_rate.h"

#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <glob.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <ostream>

namespace {

using testbed::Board;

const char SOCKET[] = "2.3";
const char GREETING[] = "hello from the sketch";

bool exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Whether any file matching the pattern holds the text.
bool any_file_has(const std::string& pattern, const std::string& text)
{
    glob_t g{};
    bool found = false;
    if (glob(pattern.c_str(), 0, nullptr, &g) == 0)
        for (size_t i = 0; i < g.gl_pathc && !found; ++i) found = read_file(g.gl_pathv[i]).find(text) != std::string::npos;
    globfree(&g);
    return found;
}

// The summary's verdict per step ("PASS   list mode" -> {"list mode", "PASS"}).
std::map<std::string, std::string> verdicts(const std::string& out)
{
    std::map<std::string, std::string> v;
    bool in_summary = false;
    for (const std::string& l : lines_of(out)) {
        if (l == "== summary") in_summary = true;
        else if (in_summary && l.size() > 7 && l.rfind("report: ", 0) != 0) v[l.substr(7)] = l.substr(0, l.find(' '));
    }
    return v;
}

bool loader_listens()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(3149);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = fd >= 0 && connect(fd, (const sockaddr*)&at, sizeof at) == 0;
    if (fd >= 0) close(fd);
    return ok;
}

struct Check : testing::Test {
    rig r;
    std::string dir = make_temp_dir("native-check");
    std::string bin = QUIBEX_BIN_DIR;
    Board board{};            // the board as the sketch runs it
    background_child loader;
    bool replugged = false, greeted = false, rebooted = false;
    bool board_stays_away = false; // at the reboot
    std::atomic<bool> heard_134{false}; // a COM board's line ran at 134 baud at some request

    void SetUp() override { r.m.plug_hub("2"); }

    // The board at the socket, its terminal or HID interfaces answered by the rig's fakes.
    // A COM board's line is at a rate without a Bxxx constant whenever a program opens it
    // (12345, as if the last program had set it): the reboot's switch to 134 baud is undone
    // too soon to sample from outside, but putting 12345 back makes the tool ask for the
    // terminal's termios2 through the handler while the line still runs at 134, and the board
    // looks at its line at every request that reaches it.
    void plug(const Board& b)
    {
        r.plug(SOCKET, b);
        if (b.pid != testbed::PID_COM) return;
        int master = r.m.tty_master(SOCKET);
        ASSERT_EQ(pty_set_line_rate(master, 12345), 1);
        r.ttys.at(SOCKET)->on_request([this, master](unsigned long request) {
            if (request == TIOCEXCL) pty_set_line_rate(master, 12345); // an open, before the program sets its rate
            if (pty_line_rate(master) == 134) heard_134 = true;
        });
    }

    void start_loader()
    {
        ASSERT_TRUE(loader.start({bin + "/loadersim", "--watch-boards", "--readable", "1"}, dir + "/loader.out",
                                 dir + "/loader.err"));
        ASSERT_TRUE(wait_until([] { return loader_listens(); }, 10000))
            << read_file(dir + "/loader.err");
    }

    // A tools folder of the build's programs, some of them replaced by shell scripts (which
    // find the program they stand for in $real). The shell and its utilities run without a
    // sanitizer's runtime, which would make them fail at exit on their own leaks; each program
    // gets it back as it starts.
    std::string tools_folder(const std::map<std::string, std::string>& stand_ins = {})
    {
        std::string real = dir + "/real", tools = dir + "/tools";
        mkdir(real.c_str(), 0755);
        mkdir(tools.c_str(), 0755);
        const char* preload = std::getenv("LD_PRELOAD");
        for (const char* name : {"quibex_ports", "quibex_serialmon", "quibex_reboot", "quibex_post_compile"}) {
            write_file(real + "/" + name, "#!/bin/sh\nLD_PRELOAD='" + std::string(preload ? preload : "") + "' exec " +
                                              bin + "/" + name + " \"$@\"\n");
            chmod((real + "/" + name).c_str(), 0755);
            auto s = stand_ins.find(name);
            std::string path = tools + "/" + name;
            if (s == stand_ins.end()) {
                EXPECT_EQ(symlink((real + "/" + name).c_str(), path.c_str()), 0) << name;
            } else {
                write_file(path, "#!/bin/bash\nreal=" + real + "/" + name + "\n" + s->second + "\n");
                chmod(path.c_str(), 0755);
            }
        }
        EXPECT_EQ(symlink((bin + "/60-quibex-boards.rules").c_str(), (tools + "/60-quibex-boards.rules").c_str()), 0);
        return tools;
    }
    // The preload list without a sanitizer's runtime.
    static std::string plain_preload()
    {
        std::string out;
        std::string list = std::getenv("LD_PRELOAD") ? std::getenv("LD_PRELOAD") : "";
        for (size_t at = 0; at <= list.size();) {
            size_t end = std::min(list.find(':', at), list.size());
            std::string lib = list.substr(at, end - at);
            if (!lib.empty() && lib.find("/libasan") == std::string::npos && lib.find("/libtsan") == std::string::npos)
                out += (out.empty() ? "" : ":") + lib;
            at = end + 1;
        }
        return out;
    }

    // One step of the board and the person, on what the script has done so far.
    void play()
    {
        const std::string work = dir + "/quibex-check-*";
        if (!replugged && exists(dir + "/replug")) {
            replugged = true;
            r.m.unplug(SOCKET);
            // Away until discovery reported it gone, as a person waits two seconds.
            wait_until([&] { return any_file_has(work + "/quibex_ports-*.out", "\"remove\""); }, 10000);
            plug(board);
            write_file(dir + "/replugged", "");
        }
        if (!greeted && any_file_has(work + "/quibex_serialmon-*.err", "Opened ")) {
            greeted = true;
            std::string text = std::string(GREETING) + "\r\n";
            if (board.pid == testbed::PID_COM) {
                ASSERT_EQ(write(r.m.tty_master(SOCKET), text.data(), text.size()), (ssize_t)text.size());
            } else {
                text.resize(64, '\0');
                r.serial_hid(SOCKET).queue_report(text);
            }
        }
        if (!rebooted && asked_to_reboot()) {
            rebooted = true;
            r.m.unplug(SOCKET);
            if (!board_stays_away) plug(Board{testbed::PID_BOOTLOADER, board.ver, "00BC614E"});
        }
    }
    bool asked_to_reboot()
    {
        const testbed::Plugged* p = r.m.at(SOCKET);
        if (!p) return false;
        if (board.pid == testbed::PID_COM) return heard_134;
        return !p->hidraws.empty() && !r.serial_hid(SOCKET).features().empty();
    }

    // Runs the check to its end (bounded) while playing the board; its standard output.
    std::string run_check(const std::string& tools, int* status)
    {
        plug(board);
        std::string replug = "touch " + dir + "/replug; for _ in $(seq 300); do [ -e " + dir +
                             "/replugged ] && break; sleep 0.05; done";
        background_child check;
        EXPECT_TRUE(check.start({"/bin/bash", bin + "/linux-check.sh", "--tools", tools, "--replug", replug,
                                 "--monitor", "3", "--expect", GREETING},
                                dir + "/out", dir + "/err", {"TMPDIR=" + dir, "LD_PRELOAD=" + plain_preload()}));
        for (int waited = 0; check.running() && waited < 200000; waited += 10) {
            play();
            pause_ms(10);
        }
        *status = check.stop(500);
        std::string out = read_file(dir + "/out");
        if (HasFailure() || *status != 0) std::fprintf(stderr, "%s\nstderr:\n%s\n", out.c_str(), read_file(dir + "/err").c_str());
        return out;
    }
};

// The real programs: every step passes, and the report holds what the board printed.
void expect_every_step_passes(Check& c)
{
    c.start_loader();
    int status = -1;
    std::string out = c.run_check(c.tools_folder(), &status);
    EXPECT_EQ(status, 0);
    std::map<std::string, std::string> v = verdicts(out);
    for (const char* s : {"list mode", "discovery", "serial monitor", "reboot"}) EXPECT_EQ(v[s], "PASS") << s;
    EXPECT_TRUE(v.count("udev rules")) << "the rules step gave no verdict";
    EXPECT_NE(out.find("the board's location: usb:0/140000/0/2/3"), std::string::npos);
    EXPECT_TRUE(c.replugged && c.greeted && c.rebooted);
    EXPECT_NE(out.find(GREETING), std::string::npos);
}

TEST_F(Check, EveryStepPassesOnAComBoard)
{
    expect_every_step_passes(*this);
}

TEST_F(Check, EveryStepPassesOnAnEmulatedSerialBoard)
{
    board = Board{testbed::PID_SEREMU, 0x0280, "4000010"};
    expect_every_step_passes(*this);
}

// A step fails when its program misbehaves, or the board does; a step the later ones need ends
// the check there (a step not named in a case did not run).
struct Fault {
    const char* what;
    std::map<std::string, std::string> programs; // stand-ins: program -> shell script
    bool board_stays_away;                        // leaves at the reboot and never returns
    std::map<std::string, std::string> expected;
};

const char J2_ADD_ONLY[] = "case \"$*\" in *-J2*) printf '{\\n  \"eventType\": \"add\",\\n  \"port\": {\\n"
                           "    \"address\": \"usb:0/140000/0/2/3\"\\n  }\\n}\\n'; exec sleep 60 ;; esac\n"
                           "exec \"$real\" \"$@\"";
const std::map<std::string, std::string> ALL_PASS = {
    {"list mode", "PASS"}, {"discovery", "PASS"}, {"serial monitor", "PASS"}, {"reboot", "PASS"}};
std::map<std::string, std::string> but(const std::string& step, const std::string& verdict)
{
    std::map<std::string, std::string> v = ALL_PASS;
    v[step] = verdict;
    return v;
}

const Fault faults[] = {
    {"ListModeExits1", {{"quibex_ports", "exit 1"}}, false, {{"list mode", "FAIL"}}},
    {"ListModeListsNothing", {{"quibex_ports", "case \"$*\" in *-L*) exit 0 ;; esac\nexec \"$real\" \"$@\""}}, false,
     {{"list mode", "FAIL"}}},
    {"DiscoveryNeverSeesTheReplug", {{"quibex_ports", J2_ADD_ONLY}}, false, but("discovery", "FAIL")},
    {"DiscoveryAnnouncesNothing", {{"quibex_ports", "case \"$*\" in *-J2*) exec sleep 60 ;; esac\nexec \"$real\" \"$@\""}},
     false, {{"list mode", "PASS"}, {"discovery", "FAIL"}}},
    {"MonitorExits1", {{"quibex_serialmon", "exit 1"}}, false, but("serial monitor", "FAIL")},
    {"MonitorShowsNothing", {{"quibex_serialmon", "echo \"Opened $1 Serial\" >&2\nexec sleep 60"}}, false,
     but("serial monitor", "FAIL")},
    {"RebootExits1", {{"quibex_reboot", "exit 1"}}, false, but("reboot", "FAIL")},
    {"TheBoardNeverReturns", {}, true, but("reboot", "FAIL")},
    // quibex_ports no longer sees the board once the reboot ran.
    {"DiscoveryLosesTheBoardAfterTheReboot",
     {{"quibex_reboot", "touch \"$(dirname \"$0\")/rebooted\"\nexec \"$real\" \"$@\""},
      {"quibex_ports", "if [ -e \"$(dirname \"$0\")/rebooted\" ]; then exec sleep 60; fi\nexec \"$real\" \"$@\""}},
     false, but("reboot", "FAIL")},
};

void PrintTo(const Fault& f, std::ostream* os) { *os << f.what; }

struct CheckFault : Check, testing::WithParamInterface<Fault> {};

TEST_P(CheckFault, FailsTheStepThatRunsIt)
{
    const Fault& f = GetParam();
    board_stays_away = f.board_stays_away;
    start_loader();
    int status = -1;
    std::string out = run_check(tools_folder(f.programs), &status);
    EXPECT_EQ(status, 1);
    std::map<std::string, std::string> v = verdicts(out);
    v.erase("udev rules");
    EXPECT_EQ(v, f.expected);
}

INSTANTIATE_TEST_SUITE_P(Faults, CheckFault, testing::ValuesIn(faults),
                         [](const testing::TestParamInfo<Fault>& i) { return std::string(i.param.what); });

} // namespace
