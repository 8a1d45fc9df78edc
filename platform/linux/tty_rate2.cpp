/*
 * Sets or reads a terminal's numeric rate through termios2; setting edits the fetched struct, so
 * other line settings stay.
 */
#include "tty_rate2.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept;

int tty_set_other_rate(int fd, unsigned baud)
{
    termios2 t;
    if (ioctl(fd, TCGETS2, &t) != 0) return 0;
    // Old Bxxx bits left in either direction's field would mix with BOTHER.
    t.c_cflag &= ~(tcflag_t)(CBAUD | (CBAUD << IBSHIFT));
    t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    t.c_ospeed = t.c_ispeed = baud;
    return ioctl(fd, TCSETS2, &t) == 0;
}

int tty_get_other_rate(int fd, unsigned* baud)
{
    termios2 t;
    if (ioctl(fd, TCGETS2, &t) != 0) return 0;
    *baud = t.c_ospeed;
    return 1;
}
