// The port search against stand-in Loaders: only listeners on 127.0.0.1 count, the candidates
// are tried in order, and a wrong greeting moves on to the next one.
#include "loader_e2e.h"

namespace {

using strings = std::vector<std::string>;

TEST_F(LoaderE2E, AListenerOnAllInterfacesIsNotFound)
{
    ASSERT_TRUE(sim.start({"--any-interface"}));
    EXPECT_EQ(loader_open(), 0);
    EXPECT_EQ(loader_sock, -1);
    // An event that must not happen cannot be waited for, so give a stray connection time to show
    // up.
    pause_ms(100);
    EXPECT_TRUE(loader_events(sim.events(), "open").empty());  // not even tried
    EXPECT_EQ(loader_texts(sim.events(), "listen"), strings{"0.0.0.0:3149"});
}

TEST_F(LoaderE2E, TheSecondCandidateIsFoundWhenTheFirstDoesNotListen)
{
    ASSERT_TRUE(sim.start({"--port", "25981", "--version", "1.60"}));
    ASSERT_EQ(loader_open(), 1);
    EXPECT_EQ(loader_minor, 60);
    EXPECT_EQ(command_ok("comment: found"), 1);
    EXPECT_EQ(loader_texts(events_after("reply"), "cmd", 1), strings{"comment: found"});
}

TEST_F(LoaderE2E, AWrongGreetingOnTheFirstCandidateMovesOnToTheSecond)
{
    loadersim_run second;
    ASSERT_TRUE(sim.start({"--greeting", "Hello from somewhere else"}));
    ASSERT_TRUE(second.start({"--port", "25981", "--version", "1.48"}));
    ASSERT_EQ(loader_open(), 1);
    EXPECT_EQ(loader_minor, 48);
    EXPECT_EQ(command_ok("comment: second"), 1);

    // The reason "peer" means that the runtime hung up after the wrong greeting.
    auto first_ev = events_after("close", 1, 1);
    EXPECT_EQ(loader_texts(first_ev, "greet", 1), strings{"Hello from somewhere else"});
    EXPECT_TRUE(loader_events(first_ev, "cmd").empty());
    EXPECT_EQ(loader_texts(first_ev, "close", 1), strings{"peer"});
    ASSERT_TRUE(second.wait_for("reply"));
    EXPECT_EQ(loader_texts(second.events(), "cmd", 1), strings{"comment: second"});
}

TEST_F(LoaderE2E, ALoaderThatListensLateIsFoundOnceItListens)
{
    // With no time to wait, start reports failure while the process keeps running towards its
    // delayed listen.
    ASSERT_FALSE(sim.start({"--listen-after", "700"}, 0));
    EXPECT_EQ(loader_open(), 0);
    ASSERT_TRUE(sim.wait_for("listen", 1, -1, 5000));
    EXPECT_EQ(loader_open(), 1);
    auto ev = sim.events();
    ASSERT_GE(ev.size(), 2u);
    EXPECT_GE(loader_events(ev, "listen")[0].ms, 700);
}

}  // namespace
