// The Windows build of quibex_serialmon under Wine against boards of the test bus: the bytes
// both ways, exact, through a COM port (the bus's serial requests) and through emulated serial
// (Wine's HID stack above the bus), and the board unplugged and back.
#include "monitor_child.h"
#include "tests/support/child_process.h"
#include "tests/support/loadersim_child.h"
#include "tests/support/wine_bus.h"
#include "tests/support/wine_sandbox.h"

#include <gtest/gtest.h>

namespace {

std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

struct SerialmonWineBus : ::testing::TestWithParam<const char*> {
    wine_sandbox wine;
    wine_bus bus{wine};

    void SetUp() override
    {
        std::string why = wine.prepare("quibex_serialmon.exe");
        if (!why.empty() && wine.skip()) GTEST_SKIP() << why;
        ASSERT_EQ(why, "");
        ASSERT_EQ(bus.install(true), "");
    }
    void ctl(const std::vector<std::string>& args)
    {
        child_result r = bus.ctl(args);
        ASSERT_EQ(r.exit_status, 0) << args[0] << ": " << r.err;
    }
    // The monitor's "Opened" lines so far.
    size_t opened(const std::string& err_path) const
    {
        std::string err = read_file(err_path);
        size_t n = 0;
        for (size_t at = err.find("Opened "); at != std::string::npos; at = err.find("Opened ", at + 1)) ++n;
        return n;
    }
    // The monitor's run log as the Loader received it, for failure messages.
    static std::string run_log(const loadersim_run& loader)
    {
        std::string text;
        for (const std::string& line : loader_texts(loader.events(), "log")) text += line;
        return text;
    }
    // Everything the board at socket 2 has received, gathered until it holds want.
    bool board_received(const std::string& want, std::string* got, int timeout_ms = 30000)
    {
        return wait_until([&] {
            child_result r = bus.ctl({"received", "2"});
            if (r.exit_status == 0 && r.out.size() > 2) *got += r.out.substr(0, r.out.find_first_of("\r\n"));
            return got->find(hex(want)) != std::string::npos;
        }, timeout_ms);
    }
};

TEST_P(SerialmonWineBus, BytesGoBothWaysExactlyAndTheBoardIsFollowedBack)
{
    ctl({"plug", "2", GetParam(), "serial=12345670"});
    ctl({"wait", "2", "ready", "60000"});
    loadersim_run loader;
    ASSERT_TRUE(loader.start({}));
    monitor_child mon;
    std::string err_path = wine.work_dir() + "/err.txt";
    ASSERT_TRUE(mon.start(wine.argv("quibex_serialmon.exe", {"usb:0/140000/0/2"}), wine.env(), err_path));

    const std::string from_board = "hello \x01\x7f\xfe world\n";
    ASSERT_TRUE(wait_until([&] { return opened(err_path) == 1; }, 60000)) << read_file(err_path);
    ctl({"send", "2", hex(from_board)});
    ASSERT_TRUE(mon.wait_out(from_board.size(), 30000)) << mon.out() << read_file(err_path);
    pause_ms(300);
    EXPECT_EQ(mon.out(), from_board);

    const std::string to_board = "ping \x02 pong\n";
    ASSERT_TRUE(mon.send(to_board));
    std::string got;
    ASSERT_TRUE(board_received(to_board, &got)) << got;
    EXPECT_EQ(got, hex(to_board));

    // Unplugged and back: the monitor opens the board again and the bytes flow again.
    ctl({"unplug", "2"});
    ctl({"wait", "2", "absent"});
    ctl({"plug", "2", GetParam(), "serial=12345670"});
    ctl({"wait", "2", "ready", "60000"});
    const std::string again = "back again\n";
    ASSERT_TRUE(wait_until([&] { return opened(err_path) == 2; }, 60000)) << read_file(err_path) << run_log(loader);
    ctl({"send", "2", hex(again)});
    ASSERT_TRUE(mon.wait_out(from_board.size() + again.size(), 30000)) << mon.out() << read_file(err_path);
    pause_ms(300);
    EXPECT_EQ(mon.out(), from_board + again);
    EXPECT_TRUE(mon.running());
}

INSTANTIATE_TEST_SUITE_P(Boards, SerialmonWineBus, ::testing::Values("pid=0x0483", "pid=0x0486"),
                         [](const auto& info) { return std::string(info.index ? "EmulatedSerial" : "ComPort"); });

}  // namespace
