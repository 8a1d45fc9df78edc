// The IDE's whole upload call on the simulated PC: quibex_post_compile hands the file over and
// runs the real quibex_reboot, which sends the board into its bootloader, where the stand-in
// Loader's watcher sees it online and programs it.
#include "post_compile_e2e.h"
#include "tests/support/loadersim_child.h"
#include "tests/support/simpc_world.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>

namespace {

TEST(WholeUpload, PostCompileRunsTheRebootToolAndTheBoardIsProgrammed)
{
    simpc_world world;
    ASSERT_TRUE(world.start("upload"));
    ASSERT_EQ(world.ask({"plug", "1", "pid=0x0483", "com=4"}).rfind("ok", 0), 0u);
    post_compile_world w;
    w.hex_file("sketch.ino.hex");
    std::filesystem::copy_file(std::string(QUIBEX_BIN_DIR) + "/quibex_reboot", w.tools + "/quibex_reboot");
    loadersim_run loader;
    ASSERT_TRUE(loader.start({"--watch-boards"}, 5000, {}, world.env()));

    child_result r = w.run({"-file=sketch.ino", "-path=" + w.build, "-tools=" + w.tools, "-reboot",
                            "-port=usb:0/140000/0/1", "-portprotocol=Quibex", "-portlabel=Port_#0001.Hub_#0001"},
                           world.env());
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");

    // The board left for its bootloader on the 134-baud switch, was programmed and runs again.
    EXPECT_EQ(transcript_select(world.transcript(), {{"what", "reboot"}, {"at", "1"}, {"by", "134baud"}}).size(), 1u);
    ASSERT_TRUE(loader.wait_for("programmed", 1, -1, 10000));
    EXPECT_EQ(world.ask({"wait", "app", "1", "timeout=10000"}).rfind("ok", 0), 0u);

    // post_compile's link loads the file and sets automatic mode; the reboot tool's link follows.
    wait_until([&] {
        auto e = loader.events();
        return loader_events(e, "close").size() == loader_events(e, "open").size();
    }, 5000);
    auto events = loader.events();
    std::vector<std::string> cmds = commands_without_log(events);
    auto at = [&](const std::string& c) { return std::find(cmds.begin(), cmds.end(), c) - cmds.begin(); };
    ASSERT_LT(at("auto:on"), (long)cmds.size());
    ASSERT_LT(at("show:arduino_attempt_reboot"), (long)cmds.size());
    EXPECT_LT(at("file:sketch.ino.hex"), at("auto:on"));
    EXPECT_LT(at("auto:on"), at("show:arduino_attempt_reboot"));
    bool reboot_succeeded = false;
    for (const loader_event& e : loader_events(events, "log"))
        if (e.tool == 2 && e.text == "Success\n") reboot_succeeded = true;
    EXPECT_TRUE(reboot_succeeded) << "no \"Success\" in the reboot tool's log";
    EXPECT_TRUE(loader_events(events, "bad-log").empty());
}

}  // namespace
