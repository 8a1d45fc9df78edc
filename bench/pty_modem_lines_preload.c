/* Preloaded ahead of umockdev's library by the native serial benchmark: a pseudo-terminal takes
 * the requests of an ACM tty that it has no answer for. Modem-line requests (which a pty refuses
 * with ENOTTY) are kept here as a real port keeps them; every other request on a pty goes to the
 * kernel, past umockdev, so exclusive mode and termios are the kernel's own. Reads and writes
 * are untouched: the channel stays the kernel's pty at its own speed, for the program and for
 * the baseline alike. (A umockdev ioctl handler would answer the same requests, but umockdev then
 * relays every read and write of the node through its worker thread.) */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

static int lines = TIOCM_DTR | TIOCM_RTS;

/* Unix98 pty slaves have majors 136 to 143. The system call itself: umockdev's fstat shows
 * the faked node's device number. */
static int is_pty_slave(int fd)
{
    struct stat st;
    return syscall(SYS_fstat, fd, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) >= 136 &&
           major(st.st_rdev) <= 143;
}

int ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    if (is_pty_slave(fd)) {
        int* bits = (int*)arg;
        switch (request) {
        case TIOCMGET: *bits = __atomic_load_n(&lines, __ATOMIC_SEQ_CST); return 0;
        case TIOCMSET: __atomic_store_n(&lines, *bits, __ATOMIC_SEQ_CST); return 0;
        case TIOCMBIS: __atomic_fetch_or(&lines, *bits, __ATOMIC_SEQ_CST); return 0;
        case TIOCMBIC: __atomic_fetch_and(&lines, ~*bits, __ATOMIC_SEQ_CST); return 0;
        default: return (int)syscall(SYS_ioctl, fd, request, arg);
        }
    }
    static int (*next)(int, unsigned long, ...);
    if (!next) next = (int (*)(int, unsigned long, ...))dlsym(RTLD_NEXT, "ioctl");
    if (!next) {
        errno = ENOSYS;
        return -1;
    }
    return next(fd, request, arg);
}
