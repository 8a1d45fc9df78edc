// The win32 backend's HID requests, device ids and eject, run by bus_probe under Wine on a
// board of the test bus: the answers must be the board's own, in its application and in its
// bootloader, and an eject must take it off the bus.
#include "tests/support/child_process.h"
#include "tests/support/wine_bus.h"
#include "tests/support/wine_sandbox.h"

#include <gtest/gtest.h>

namespace {

struct PlatformWineBus : ::testing::Test {
    wine_sandbox wine;
    wine_bus bus{wine};

    void SetUp() override
    {
        std::string why = wine.prepare("bus_probe.exe");
        if (!why.empty() && wine.skip()) GTEST_SKIP() << why;
        ASSERT_EQ(why, "");
        ASSERT_EQ(bus.install(true, {"bus_probe.exe"}), "");
    }
    void ctl(const std::vector<std::string>& args)
    {
        child_result r = bus.ctl(args);
        ASSERT_EQ(r.exit_status, 0) << args[0] << ": " << r.err;
    }
    std::string probe(const std::string& mode) { return probe_args({mode}); }
    std::string probe_args(const std::vector<std::string>& args)
    {
        child_result r = run_child(wine.argv("bus_probe.exe", args), "", 60000, wine.env());
        EXPECT_EQ(r.exit_status, 0) << r.err;
        return r.out;
    }
};

bool has(const std::string& out, const std::string& line) { return out.find(crlf(line + "\n")) != std::string::npos; }

TEST_F(PlatformWineBus, HidRequestsAndIdsAnswerForTheBoardAndAnEjectTakesItOffTheBus)
{
    ctl({"plug", "2", "pid=0x0486", "ver=0x0280"});
    ctl({"wait", "2", "ready", "60000"});
    // Of its two interfaces the serial one is the second; Wine may list it a moment later.
    const std::string serial = "hid attributes 1 vid=16C0 pid=0486 ver=0280 caps 1 page=FFC9 usage=0004";
    std::string app;
    EXPECT_TRUE(wait_until([&] { return has(app = probe("hid"), serial); }, 60000)) << app;
    EXPECT_NE(app.find("id 1 HID\\VID_16C0&PID_0486&MI_01\\"), std::string::npos) << app;
    EXPECT_NE(app.find("id_ex 1 HID\\VID_16C0&PID_0486&MI_01\\"), std::string::npos) << app;

    ctl({"reboot", "2"});
    ctl({"wait", "2", "bootloader", "60000"});
    ctl({"wait", "2", "ready", "60000"});
    std::string boot;
    EXPECT_TRUE(wait_until([&] { return (boot = probe("hid")).find(" pid=0478 ") != std::string::npos; }, 60000));
    EXPECT_NE(boot.find("hid attributes 1 vid=16C0 pid=0478 "), std::string::npos) << boot;
    EXPECT_NE(boot.find(" caps 1 page=FF9C "), std::string::npos) << boot;

    std::string eject = probe("eject");
    EXPECT_TRUE(has(eject, "eject 1")) << eject;
    ctl({"wait", "2", "absent", "60000"});
}

TEST_F(PlatformWineBus, TheDtrLineOfAComBoardIsRaisedAndLowered)
{
    ctl({"plug", "2", "pid=0x0483", "com=7"});
    ctl({"wait", "2", "ready", "60000"});
    std::string out = probe_args({"dtr", "COM7"});
    EXPECT_TRUE(has(out, "set 1") && has(out, "clear 1")) << out;
    // The values of the board's DTR requests, in order: raised, then lowered, last.
    std::string events = bus.ctl({"events"}).out, values;
    for (size_t at = events.find("dtr node="); at != std::string::npos; at = events.find("dtr node=", at + 1)) {
        size_t v = events.find(" value=", at);
        if (v != std::string::npos) values += events[v + 7];
    }
    EXPECT_GE(values.size(), 2u) << events;
    EXPECT_EQ(values.substr(values.size() < 2 ? 0 : values.size() - 2), "10") << events;
}

}  // namespace
