// The Windows build of quibex_reboot under Wine against boards of the test bus and the
// Windows stand-in Loader watching the same bus: the COM board's 134-baud request and the
// emulated-serial board's feature report reach the bus, the board comes back as a bootloader,
// the Loader's watcher counts it online and programs it, and the board runs again.
#include "tests/support/child_process.h"
#include "tests/support/loadersim_child.h"
#include "tests/support/wine_bus.h"
#include "tests/support/wine_sandbox.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

struct Request {
    const char* board;     // the plug key of the personality
    const char* reaches;   // the bus event the request leaves
};

struct RebootWineBus : ::testing::TestWithParam<Request> {
    wine_sandbox wine;
    wine_bus bus{wine};

    void SetUp() override
    {
        std::string why = wine.prepare("quibex_reboot.exe");
        if (!why.empty() && wine.skip()) GTEST_SKIP() << why;
        ASSERT_EQ(why, "");
        ASSERT_EQ(bus.install(true), "");
    }
    void ctl(const std::vector<std::string>& args)
    {
        child_result r = bus.ctl(args);
        ASSERT_EQ(r.exit_status, 0) << args[0] << ": " << r.err;
    }
    // The Windows stand-in Loader in the same prefix, watching the bus, in automatic mode with
    // a readable sketch.
    void start_loader(loadersim_run& loader)
    {
        write_file(wine.work_dir() + "/sketch.hex", ":0400000001020304F2\n:00000001FF\n");
        std::string dir = "Z:";
        for (char c : wine.work_dir() + "/") dir += c == '/' ? '\\' : c;
        ASSERT_TRUE(loader.start({"--watch-boards", "--auto", "1", "--readable", "1", "--dir", dir, "--file", "sketch.hex"},
                                 60000, wine.argv("loadersim.exe"), wine.env()));
    }
    std::string events() const { return bus.ctl({"events"}).out; }
};

// After a persona change (the bus's event `change`), every node that left was removed before
// any node of the new persona started: the board leaves its port before it enumerates again.
void expect_leaves_before_it_returns(const std::string& seen, const std::string& change)
{
    size_t from = seen.find(change + " node=");
    ASSERT_NE(from, std::string::npos) << seen;
    size_t to = std::min(seen.find("reboot node=", from + 1), seen.find("run node=", from + 1));
    const std::string part = seen.substr(from, to == std::string::npos ? std::string::npos : to - from);
    size_t start = part.find("start node="), last_remove = std::string::npos;
    for (size_t at = part.find("remove node="); at != std::string::npos; at = part.find("remove node=", at + 1))
        if (part.compare(part.find("value=", at), 7, "value=0") == 0) last_remove = at;
    ASSERT_NE(start, std::string::npos) << seen;
    ASSERT_NE(last_remove, std::string::npos) << seen;
    EXPECT_LT(last_remove, start) << seen;
}

TEST_P(RebootWineBus, TheRequestReachesTheBoardAndTheLoaderProgramsItsBootloader)
{
    ctl({"plug", "2", GetParam().board});
    ctl({"wait", "2", "ready", "60000"});
    loadersim_run loader;
    start_loader(loader);
    child_result r = run_child(wine.argv("quibex_reboot.exe", {"-port=usb:0/140000/0/2", "-portprotocol=Quibex"}), "",
                               90000, wine.env());
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    std::string seen = events();
    EXPECT_NE(seen.find(GetParam().reaches), std::string::npos) << seen;
    EXPECT_NE(seen.find("reboot node="), std::string::npos) << seen;
    ASSERT_TRUE(loader.wait_for("programmed", 1, -1, 60000)) << events() << read_file(loader.transcript);
    auto ev = loader.events();
    EXPECT_EQ(loader_texts(ev, "board-online"), std::vector<std::string>{"usb:0/140000/0/2"});
    EXPECT_EQ(loader_texts(ev, "programmed"), std::vector<std::string>{"usb:0/140000/0/2"});
    ctl({"wait", "2", "app", "30000"});
    seen = events();
    expect_leaves_before_it_returns(seen, "reboot");
    expect_leaves_before_it_returns(seen, "run");
}

INSTANTIATE_TEST_SUITE_P(Boards, RebootWineBus,
                         ::testing::Values(Request{"pid=0x0483", "baud node=3 value=134"},
                                           Request{"pid=0x0486", "feature node=4 value=4"}),
                         [](const auto& info) { return std::string(info.index ? "EmulatedSerial" : "ComPort"); });

}  // namespace
