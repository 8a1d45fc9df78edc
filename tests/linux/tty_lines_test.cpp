// The native backend's COM port on a testbed tty whose modem lines the fake keeps: DTR and RTS
// as the serial monitor sets them up, the unshared open, and an open the node's permissions
// refuse.
#include "platform/device_file.h"
#include "platform/event.h"
#include "platform/os_error.h"
#include "platform/serial.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <linux/capability.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "support/modem_lines_fake.h"
#include "support/pty_line_rate.h"
#include "support/testbed.h"

namespace {

// This thread without some of its capabilities for a while (the tests run as root, whom
// neither a node's mode nor TIOCEXCL refuses). The permitted set stays, so they come back.
class without_capabilities {
public:
    explicit without_capabilities(std::initializer_list<int> caps)
    {
        header_.version = _LINUX_CAPABILITY_VERSION_3;
        ok_ = syscall(SYS_capget, &header_, saved_) == 0;
        __user_cap_data_struct less[2];
        std::memcpy(less, saved_, sizeof less);
        for (int c : caps) less[c / 32].effective &= ~(1u << (c % 32));
        ok_ = ok_ && syscall(SYS_capset, &header_, less) == 0;
    }
    ~without_capabilities()
    {
        if (ok_) syscall(SYS_capset, &header_, saved_);
    }
    bool ok() const { return ok_; }

private:
    __user_cap_header_struct header_{};
    __user_cap_data_struct saved_[2]{};
    bool ok_ = false;
};

struct com_board {
    testbed::Machine m;
    testbed::Board b{testbed::PID_COM};
    testbed::ModemLines lines{b};
    const testbed::Plugged& p = m.plug("2", b);
};

TEST(TtyLines, PortSetUpOfTheSerialMonitorEndsWithDtrAndRtsOn)
{
    com_board board;
    const char* name = board.p.tty.c_str();
    // Its defaults: DTR and RTS control off; then the port opened unshared and both raised.
    serial_config config{};
    unsigned size = SERIAL_CONFIG_SIZE;
    ASSERT_TRUE(serial_get_default_config(name, &config, &size));
    config.dcb.baud_rate = 115200;
    config.dcb.f_dtr_control = 0;
    config.dcb.f_rts_control = 0;
    ASSERT_TRUE(serial_set_default_config(name, &config, SERIAL_CONFIG_SIZE));
    device_file* f = device_open(name, 0, DEVICE_FLAG_OVERLAPPED | DEVICE_FLAG_NO_BUFFERING);
    ASSERT_NE(f, nullptr) << os_last_error();
    EXPECT_EQ(board.lines.log(), (std::vector<std::string>{"DTR off", "RTS off"}));
    EXPECT_FALSE(board.lines.dtr());
    EXPECT_TRUE(serial_escape(f, SERIAL_SETDTR));
    EXPECT_TRUE(serial_escape(f, SERIAL_SETRTS));
    EXPECT_EQ(board.lines.log(), (std::vector<std::string>{"DTR off", "RTS off", "DTR on", "RTS on"}));
    EXPECT_TRUE(board.lines.dtr());
    EXPECT_TRUE(board.lines.rts());
    EXPECT_TRUE(serial_escape(f, SERIAL_CLRRTS));
    EXPECT_TRUE(board.lines.dtr());
    EXPECT_FALSE(board.lines.rts());

    // The open held the port, and the bytes still pass the fake.
    std::vector<unsigned long> passed = board.lines.passed();
    EXPECT_NE(std::find(passed.begin(), passed.end(), (unsigned long)TIOCEXCL), passed.end());
    int master = board.m.tty_master("2");
    ASSERT_EQ(write(master, "hi", 2), 2);
    serial_timeouts t{0xFFFFFFFFu, 0xFFFFFFFFu, 5000, 0, 0};
    ASSERT_TRUE(serial_set_timeouts(f, &t));
    platform_event* e = event_create(1, 0);
    device_overlapped* ov = device_overlapped_create(e);
    char buffer[8] = {};
    unsigned count = 0;
    if (!device_read(f, buffer, 2, &count, ov)) {
        ASSERT_EQ(os_last_error(), (unsigned)OS_ERROR_IO_PENDING);
        ASSERT_EQ(event_wait(e, 10000), 0);
        ASSERT_TRUE(device_overlapped_result(f, ov, &count));
    }
    EXPECT_EQ(std::string(buffer, count), "hi");
    device_overlapped_free(ov);
    event_close(e);
    device_close(f);
}

TEST(TtyLines, UnsharedOpenRefusesASecondOpenerUntilClosed)
{
    com_board board;
    without_capabilities user({CAP_SYS_ADMIN});
    ASSERT_TRUE(user.ok());
    const char* name = board.p.tty.c_str();
    device_file* first = device_open(name, 0, DEVICE_FLAG_OVERLAPPED);
    ASSERT_NE(first, nullptr) << os_last_error();
    for (unsigned share : {0u, (unsigned)(DEVICE_SHARE_READ | DEVICE_SHARE_WRITE)}) {
        device_file* second = device_open(name, share, DEVICE_FLAG_OVERLAPPED);
        EXPECT_EQ(second, nullptr);
        EXPECT_EQ(os_last_error(), (unsigned)OS_ERROR_SHARING_VIOLATION);
        if (second) device_close(second);
    }
    device_close(first);
    device_file* again = device_open(name, 0, DEVICE_FLAG_OVERLAPPED);
    EXPECT_NE(again, nullptr) << os_last_error();
    device_close(again);
}

TEST(TtyLines, NodeThePermissionsRefuseIsAccessDenied)
{
    com_board board;
    const char* pts = ptsname(board.m.tty_master("2"));
    ASSERT_NE(pts, nullptr);
    ASSERT_EQ(chmod(pts, 0), 0);
    without_capabilities user({CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH});
    ASSERT_TRUE(user.ok());
    device_file* f = device_open(board.p.tty.c_str(), 0, DEVICE_FLAG_OVERLAPPED);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(os_last_error(), (unsigned)OS_ERROR_ACCESS_DENIED);
    if (f) device_close(f);
}

// A port whose driver refuses line requests (the testbed's tty without the fake answers them
// ENOTTY): its open with defaults that move the lines, and a later set-up, still succeed with
// the rate set; only the escape itself reports the failure.
TEST(TtyLines, RefusedLineRequestsLeaveTheOpenAndTheSetUpWorking)
{
    testbed::Machine m;
    const testbed::Plugged& p = m.plug("2", testbed::Board{testbed::PID_COM});
    const char* name = p.tty.c_str();
    serial_config config{};
    unsigned size = SERIAL_CONFIG_SIZE;
    ASSERT_TRUE(serial_get_default_config(name, &config, &size));
    config.dcb.baud_rate = 57600;
    config.dcb.f_dtr_control = 0;
    config.dcb.f_rts_control = 0;
    ASSERT_TRUE(serial_set_default_config(name, &config, SERIAL_CONFIG_SIZE));
    device_file* f = device_open(name, 0, DEVICE_FLAG_OVERLAPPED);
    ASSERT_NE(f, nullptr) << os_last_error();
    EXPECT_EQ(pty_line_rate(m.tty_master("2")), 57600u);
    config.dcb.baud_rate = 9600;
    config.dcb.f_dtr_control = 1;
    EXPECT_TRUE(serial_set_config(f, &config, SERIAL_CONFIG_SIZE));
    EXPECT_EQ(pty_line_rate(m.tty_master("2")), 9600u);
    EXPECT_FALSE(serial_escape(f, SERIAL_SETRTS));
    device_close(f);
}

} // namespace
