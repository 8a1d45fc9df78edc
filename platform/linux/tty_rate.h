// Inside the kernel-device platform: a terminal's line rate, any rate. Standard rates go
// through termios (cfsetspeed: glibc's own requests); a rate without a Bxxx constant through
// termios2 with BOTHER.
#pragma once

// 1 on success, else 0 with errno set.
int tty_set_rate(int fd, unsigned baud);
// The rate the terminal runs at. 1 on success.
int tty_get_rate(int fd, unsigned* baud);
