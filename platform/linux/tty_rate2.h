// Inside the kernel-device platform: termios2 requests, kept apart from <termios.h>, whose
// struct termios the kernel's headers define again.
#pragma once

// TCGETS2, BOTHER with the rate both ways, TCSETS2. 1 on success, else 0 with errno set.
int tty_set_other_rate(int fd, unsigned baud);
// TCGETS2: the output rate. 1 on success.
int tty_get_other_rate(int fd, unsigned* baud);
