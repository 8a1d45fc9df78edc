/*
 * Reads and sets a pty's speed as a plain baud number through the kernel's termios2, with 0
 * meaning failure in both directions.
 */
#include "pty_line_rate.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept;
extern "C" char* ptsname(int fd) noexcept;

unsigned pty_line_rate(int master)
{
    termios2 t;
    if (ioctl(master, TCGETS2, &t) != 0) return 0;
    return t.c_ospeed;
}

int pty_set_line_rate(int master, unsigned baud)
{
    const char* name = ptsname(master);
    // O_NOCTTY keeps this terminal from becoming the process's controlling one.
    int slave = name ? open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    if (slave < 0) return 0;
    // The system call itself: umockdev takes a testbed's terminal for one of its nodes.
    termios2 t;
    bool ok = syscall(SYS_ioctl, slave, TCGETS2, &t) == 0;
    t.c_cflag &= ~(tcflag_t)(CBAUD | (CBAUD << IBSHIFT));
    // BOTHER in both speed fields makes the kernel take the rate from c_ospeed and c_ispeed, so
    // 12345 works too.
    t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    t.c_ospeed = t.c_ispeed = baud;
    ok = ok && syscall(SYS_ioctl, slave, TCSETS2, &t) == 0;
    close(slave);
    return ok;
}
