// A COM port on a terminal of the kernel: the native backend's open, transfers and line
// settings over a pseudo-terminal whose master stands for the board.
#include "platform/device_file.h"
#include "platform/event.h"
#include "platform/os_error.h"
#include "platform/serial.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/open_descriptors.h"
#include "support/overlapped_io.h"
#include "support/pty_line_rate.h"

namespace {

const unsigned MAXDWORD_VALUE = 0xFFFFFFFFu;

struct board_pty {
    int master = -1;
    std::string slave;
    board_pty()
    {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
        slave = ptsname(master);
    }
    ~board_pty()
    {
        if (master >= 0) close(master);
    }
    void hang_up()
    {
        close(master);
        master = -1;
    }
};

// Reads ends at the first byte or after a second, as the serial monitor's reads end early.
void read_soon(device_file* f)
{
    serial_timeouts t{MAXDWORD_VALUE, MAXDWORD_VALUE, 1000, 0, 0};
    ASSERT_TRUE(serial_set_timeouts(f, &t));
}

std::string read_all(device_file* f, size_t want)
{
    overlapped_io io;
    std::string got;
    unsigned char buffer[1024];
    for (int round = 0; round < 10000 && got.size() < want; ++round) {
        device_overlapped_zero(io.ov);
        event_reset(io.event);
        unsigned count = 0;
        if (!device_read(f, buffer, sizeof buffer, &count, io.ov)) {
            if (os_last_error() != OS_ERROR_IO_PENDING) break;
            if (event_wait(io.event, 10000) != 0 || !device_overlapped_result(f, io.ov, &count)) break;
        }
        got.append((const char*)buffer, count);
    }
    return got;
}

bool write_all_to(int fd, const std::string& data)
{
    size_t at = 0;
    for (int round = 0; round < 100000 && at < data.size(); ++round) {
        ssize_t n = write(fd, data.data() + at, data.size() - at);
        if (n > 0) at += (size_t)n;
        else if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        else {
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, 1000);
        }
    }
    return at == data.size();
}

std::string read_from(int fd, size_t want)
{
    std::string got;
    char buffer[4096];
    for (int round = 0; round < 100000 && got.size() < want; ++round) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) break;
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        got.append(buffer, (size_t)n);
    }
    return got;
}

std::string every_byte(size_t size)
{
    std::string s(size, 0);
    for (size_t i = 0; i < size; ++i) s[i] = (char)((i * 7 + i / 256) & 0xFF);
    return s;
}

TEST(TtyDevice, BytesGoBothWaysExactlyWithEveryByteValue)
{
    board_pty board;
    ASSERT_FALSE(board.slave.empty());
    device_file* f = device_open(board.slave.c_str(), 0, DEVICE_FLAG_OVERLAPPED);
    ASSERT_NE(f, nullptr) << os_last_error();
    read_soon(f);
    const std::string from_board = every_byte(200000), to_board = every_byte(9000);
    ASSERT_TRUE(write_all_to(board.master, from_board.substr(0, 3000))); // before any read
    bool written = false;
    std::thread board_writes([&] { written = write_all_to(board.master, from_board.substr(3000)); });
    std::string got = read_all(f, from_board.size());
    board_writes.join();
    EXPECT_TRUE(written);
    EXPECT_TRUE(got == from_board) << "got " << got.size() << " bytes";

    overlapped_io io;
    unsigned count = 0;
    int done = device_write(f, to_board.data(), (unsigned)to_board.size(), &count, io.ov);
    std::string seen = read_from(board.master, to_board.size());
    if (!done) {
        ASSERT_EQ(os_last_error(), (unsigned)OS_ERROR_IO_PENDING);
        ASSERT_EQ(event_wait(io.event, 10000), 0);
        ASSERT_TRUE(device_overlapped_result(f, io.ov, &count));
    }
    EXPECT_EQ(count, to_board.size());
    EXPECT_TRUE(seen == to_board) << "seen " << seen.size() << " bytes";
    device_close(f);
}

TEST(TtyDevice, LineRatesReachTheTerminalAndReadBack)
{
    board_pty board;
    device_file* f = device_open(board.slave.c_str(), 0, DEVICE_FLAG_OVERLAPPED);
    ASSERT_NE(f, nullptr);
    // 134 is the board's reboot request; 250000 and 31250 have no Bxxx constant.
    for (unsigned rate : {9600u, 134u, 115200u, 250000u, 31250u, 2000000u}) {
        serial_config config;
        unsigned size = SERIAL_CONFIG_SIZE;
        ASSERT_TRUE(serial_get_config(f, &config, &size)) << rate;
        config.dcb.baud_rate = rate;
        ASSERT_TRUE(serial_set_config(f, &config, size)) << rate << " error " << os_last_error();
        EXPECT_EQ(pty_line_rate(board.master), rate) << "seen by the board";
        ASSERT_TRUE(serial_get_config(f, &config, &size));
        EXPECT_EQ(config.dcb.baud_rate, rate) << "read back";
    }
    serial_config config;
    unsigned size = SERIAL_CONFIG_SIZE;
    ASSERT_TRUE(serial_get_config(f, &config, &size));
    config.dcb.baud_rate = 0;
    EXPECT_FALSE(serial_set_config(f, &config, size)) << "rate 0 would hang the line up";
    EXPECT_EQ(os_last_error(), 87u);
    device_close(f);
}

TEST(TtyDevice, TheDefaultConfigurationOfAPortNameIsWhatItsNextOpenGets)
{
    board_pty board;
    serial_config config;
    unsigned size = SERIAL_CONFIG_SIZE;
    ASSERT_TRUE(serial_get_default_config(board.slave.c_str(), &config, &size));
    EXPECT_EQ(config.dcb.baud_rate, 9600u);
    EXPECT_EQ(config.dcb.byte_size, 8u);
    config.dcb.baud_rate = 57600;
    ASSERT_TRUE(serial_set_default_config(board.slave.c_str(), &config, SERIAL_CONFIG_SIZE));
    device_file* f = device_open(board.slave.c_str(), 0, DEVICE_FLAG_OVERLAPPED);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(pty_line_rate(board.master), 57600u);
    device_close(f);
    size = SERIAL_CONFIG_SIZE;
    EXPECT_FALSE(serial_get_default_config("/dev/quibex-no-such-port", &config, &size));
    EXPECT_EQ(os_last_error(), 2u);
}

// Opens the node in a child that is not root (root passes both refusals) and returns the
// child's last error, or -1.
int open_error_as_other_user(const std::string& node, unsigned share)
{
    pid_t child = fork();
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(200);
        device_file* f = device_open(node.c_str(), share, 0);
        if (f) {
            device_close(f);
            _exit(0);
        }
        _exit((int)(os_last_error() & 0xFF));
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST(TtyDevice, AnUnsharedOpenHoldsThePortAndANodeWithoutPermissionIsAccessDenied)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to start a child as another user";
    board_pty board;
    ASSERT_EQ(chmod(board.slave.c_str(), 0666), 0);
    EXPECT_EQ(open_error_as_other_user(board.slave, 0), 0) << "free port";
    device_file* held = device_open(board.slave.c_str(), 0, DEVICE_FLAG_OVERLAPPED);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(open_error_as_other_user(board.slave, 0), (int)OS_ERROR_SHARING_VIOLATION);
    device_close(held);
    EXPECT_EQ(open_error_as_other_user(board.slave, 0), 0) << "released at close";
    ASSERT_EQ(chmod(board.slave.c_str(), 0), 0);
    EXPECT_EQ(open_error_as_other_user(board.slave, 0), (int)OS_ERROR_ACCESS_DENIED);
}

// The threads of this process.
std::vector<long> threads()
{
    std::vector<long> tids;
    DIR* d = opendir("/proc/self/task");
    while (dirent* e = d ? readdir(d) : nullptr)
        if (std::atol(e->d_name) > 0) tids.push_back(std::atol(e->d_name));
    if (d) closedir(d);
    return tids;
}

// Whether the thread is blocked in epoll_wait (or epoll_pwait), by its system call number.
bool in_epoll_wait(long tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long call = -1;
    if (!(in >> call)) return false; // "running", or gone
#ifdef SYS_epoll_wait
    if (call == SYS_epoll_wait) return true;
#endif
#ifdef SYS_epoll_pwait2
    if (call == SYS_epoll_pwait2) return true;
#endif
    return call == SYS_epoll_pwait;
}

// The one thread, not among those before, that waits in epoll; 0 if not exactly one. A
// sanitizer's runtime may start threads of its own at any time, but none of them waits there.
long new_epoll_thread(const std::vector<long>& before)
{
    long found = 0;
    int count = 0;
    for (long tid : threads()) {
        bool old = false;
        for (long b : before) old = old || b == tid;
        if (!old && in_epoll_wait(tid)) {
            found = tid;
            ++count;
        }
    }
    return count == 1 ? found : 0;
}

// Its state letter and how many times it has gone to sleep.
bool thread_sleeps(long tid, char* state, long* sleeps)
{
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    *state = '?';
    *sleeps = -1;
    while (std::getline(status, line)) {
        if (line.rfind("State:", 0) == 0 && line.size() > 7) *state = line[line.find_first_not_of(" \t", 6)];
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) *sleeps = std::atol(line.c_str() + 24);
    }
    return *sleeps >= 0;
}

TEST(TtyDevice, AHangUpUnderAPendingReadEndsItWithAFailureAndNothingSpins)
{
    board_pty board;
    device_file* f = device_open(board.slave.c_str(), 0, DEVICE_FLAG_OVERLAPPED);
    ASSERT_NE(f, nullptr);
    overlapped_io io;
    unsigned char buffer[64];
    unsigned count = 0;
    const std::vector<long> before = threads();
    ASSERT_FALSE(device_read(f, buffer, sizeof buffer, &count, io.ov)); // no timeouts: waits until full
    ASSERT_EQ(os_last_error(), (unsigned)OS_ERROR_IO_PENDING);
    board.hang_up(); // as an ACM tty whose board left: POLLHUP for ever, reads fail
    ASSERT_EQ(event_wait(io.event, 10000), 0);
    EXPECT_FALSE(device_overlapped_result(f, io.ov, &count));
    EXPECT_EQ(os_last_error(), (unsigned)OS_ERROR_GEN_FAILURE);

    // Later transfers fail at once rather than wait.
    device_overlapped_zero(io.ov);
    EXPECT_FALSE(device_read(f, buffer, sizeof buffer, &count, io.ov));
    EXPECT_EQ(os_last_error(), (unsigned)OS_ERROR_GEN_FAILURE);
    EXPECT_FALSE(device_write(f, "x", 1, &count, io.ov));
    EXPECT_EQ(os_last_error(), (unsigned)OS_ERROR_GEN_FAILURE);

    // The I/O thread sleeps and stays asleep: no wake-up at all while the line stays hung up.
    // It is the thread the pending read started, found asleep in epoll: a sanitizer's own
    // threads never wait there, and a spinning I/O thread is hardly ever caught there (its
    // wake-ups show if it is).
    long tid = 0;
    char state = '?';
    long sleeps = 0, first = -1;
    for (int i = 0; i < 1000 && first < 0; ++i) {
        if (!tid) tid = new_epoll_thread(before);
        if (tid && thread_sleeps(tid, &state, &sleeps) && state == 'S') first = sleeps;
        else poll(nullptr, 0, 1);
    }
    ASSERT_NE(tid, 0) << "no new thread sleeps in epoll: the I/O thread spins or never started";
    ASSERT_GE(first, 0) << "the I/O thread never slept";
    for (int i = 0; i < 50; ++i) {
        poll(nullptr, 0, 2);
        ASSERT_TRUE(thread_sleeps(tid, &state, &sleeps));
        EXPECT_EQ(state, 'S');
        EXPECT_EQ(sleeps, first) << "the I/O thread woke up on a hung-up line";
    }
    device_close(f);
}

} // namespace

// Out of descriptors when a read must wait: it fails, and what it had made is not left open
// when a later read starts the I/O thread after all.
TEST(TtyDevice, AnIoThreadThatCouldNotStartLeavesNoDescriptorBehind)
{
    board_pty board;
    overlapped_io io;
    const int before = open_descriptors();
    device_file* f = device_open(board.slave.c_str(), 0, DEVICE_FLAG_OVERLAPPED);
    ASSERT_NE(f, nullptr);
    unsigned char buffer[64];
    unsigned count = 0;
    rlimit was{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &was), 0);
    int next = dup(0);
    ASSERT_GE(next, 0);
    close(next);
    rlimit tight = was;
    tight.rlim_cur = (rlim_t)next + 2; // room for two of the I/O thread's four descriptors
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    bool started = device_read(f, buffer, sizeof buffer, &count, io.ov) || os_last_error() == OS_ERROR_IO_PENDING;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &was), 0);
    EXPECT_FALSE(started);
    device_overlapped_zero(io.ov);
    EXPECT_FALSE(device_read(f, buffer, sizeof buffer, &count, io.ov));
    EXPECT_EQ(os_last_error(), (unsigned)OS_ERROR_IO_PENDING);
    device_close(f);
    EXPECT_EQ(open_descriptors(), before);
}
