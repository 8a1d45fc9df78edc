// The rate a pseudo-terminal's slave was set to, read on its master (termios2, so rates
// without a Bxxx constant come back too); 0 when it cannot be read.
#pragma once

unsigned pty_line_rate(int master);
// Sets the slave's rate, any rate, as a program on it would. 1 on success.
int pty_set_line_rate(int master, unsigned baud);
