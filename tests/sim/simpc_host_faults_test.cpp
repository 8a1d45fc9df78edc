// The simulated PC's host against what can go wrong around it: boards unplugged while their
// timers are pending, clients that stop reading, send endless lines or come in crowds.
#include "tests/support/child_process.h"
#include "tests/support/simpc_world.h"

#include <gtest/gtest.h>

namespace {

// A board unplugged while its trip to the bootloader (or back) is pending: the host stays up,
// and the board plugged next at the same socket is left alone by the old board's timers.
TEST(SimpcHostFaults, AnUnpluggedBoardsPendingTimersDieWithIt)
{
    struct step_case {
        const char* name;
        std::vector<std::vector<std::string>> before_unplug;
    };
    const step_case cases[] = {
        {"leave pending", {{"reboot", "3"}}},
        {"return pending", {{"reboot", "3"}, {"wait", "absent", "3", "timeout=5000"}}},
        {"run pending", {{"reboot", "3"}, {"wait", "bootloader", "3", "timeout=5000"}, {"run", "3"}}},
    };
    for (const step_case& c : cases) {
        SCOPED_TRACE(c.name);
        simpc_world w;
        ASSERT_TRUE(w.start("simpc-timers"));
        ASSERT_EQ(w.ask({"plug", "3", "pid=0x0483", "leave_delay=150", "reboot_delay=150"}), "ok");
        for (const auto& words : c.before_unplug) ASSERT_EQ(w.ask(words), "ok") << words[0];
        ASSERT_EQ(w.ask({"unplug", "3"}), "ok");
        ASSERT_EQ(w.ask({"plug", "3", "pid=0x0483", "leave_delay=150", "reboot_delay=150"}), "ok");
        pause_ms(600); // every timer of the first board is due by now
        EXPECT_EQ(w.ask({"tree"}).rfind("list", 0), 0u) << "the host is still serving";
        EXPECT_EQ(w.ask({"wait", "app", "3", "timeout=100"}), "ok") << "the new board stays in its application";
        auto plugged = transcript_select(w.transcript(), {{"what", "plugged"}, {"at", "3"}});
        auto departed = transcript_select(w.transcript(), {{"what", "departed"}, {"at", "3"}});
        auto arrived = transcript_select(w.transcript(), {{"what", "arrived"}, {"at", "3"}});
        EXPECT_EQ(plugged.size(), 2u);
        EXPECT_EQ(arrived.back().get("pid"), "0x0483");
        size_t first_unplug = 0;
        auto all = w.transcript();
        for (size_t i = 0; i < all.size(); i++)
            if (all[i].what() == "unplugged") first_unplug = i;
        for (size_t i = first_unplug; i < all.size(); i++)
            EXPECT_NE(all[i].what(), "departed") << "the new board was taken off the bus: " << all[i].line;
    }
}

}  // namespace
