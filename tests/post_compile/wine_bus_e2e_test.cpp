// The whole upload call of the Windows build under Wine: quibex_post_compile -reboot hands the
// sketch to the Windows stand-in Loader, runs the real quibex_reboot, which sends a COM board of
// the test bus into its bootloader with the 134-baud request; the Loader's watcher sees the
// bootloader online, programs it, and the board runs again.
#include "post_compile_e2e.h"
#include "tests/support/loadersim_child.h"
#include "tests/support/wine_bus.h"
#include "tests/support/wine_sandbox.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace {

std::string windows_path(std::string p)
{
    for (char& c : p)
        if (c == '/') c = '\\';
    return "Z:" + p;
}

TEST(PostCompileWineBus, TheUploadRebootsTheBoardAndTheLoaderProgramsIt)
{
    post_compile_world w;
    wine_sandbox wine;
    std::string why = wine.prepare("quibex_post_compile.exe");
    if (!why.empty() && wine.skip()) GTEST_SKIP() << why;
    ASSERT_EQ(why, "");
    wine_bus bus(wine);
    ASSERT_EQ(bus.install(true), "");
    ASSERT_EQ(bus.ctl({"plug", "3", "com=7"}).exit_status, 0);
    ASSERT_EQ(bus.ctl({"wait", "3", "ready", "60000"}).exit_status, 0);
    w.hex_file("sketch.ino.hex");
    std::filesystem::copy_file(wine.windows_bin() + "/quibex_reboot.exe", w.tools + "/quibex_reboot.exe");

    loadersim_run loader;
    ASSERT_TRUE(loader.start({"--watch-boards", "--readable", "1"}, 60000, wine.argv("loadersim.exe"), wine.env()));
    std::string build = windows_path(w.build), tools = windows_path(w.tools);
    background_child run;
    ASSERT_TRUE(run.start(wine.argv("quibex_post_compile.exe", {"-file=sketch.ino", "-path=" + build, "-tools=" + tools,
                                                                 "-reboot", "-port=usb:0/140000/0/3"}),
                          w.root + "/out.txt", w.root + "/err.txt", wine.env()));
    EXPECT_TRUE(wait_until([&] { return !run.running(); }, 90000));
    EXPECT_EQ(run.stop(), 0) << read_file(w.root + "/err.txt");

    std::string events = bus.ctl({"events"}).out;
    EXPECT_NE(events.find("baud node=3 value=134"), std::string::npos) << events;
    ASSERT_TRUE(loader.wait_for("programmed", 1, -1, 60000)) << bus.ctl({"events"}).out;
    auto ev = loader.events();
    EXPECT_EQ(loader_texts(ev, "board-online"), std::vector<std::string>{"usb:0/140000/0/3"});
    EXPECT_EQ(loader_texts(ev, "programmed"), std::vector<std::string>{"usb:0/140000/0/3"});
    EXPECT_EQ(bus.ctl({"wait", "3", "app", "30000"}).exit_status, 0);
}

}  // namespace
