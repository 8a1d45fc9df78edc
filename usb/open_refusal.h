// usb/open_refusal.h - the system's advice when a board's node cannot be opened, told once.
#pragma once

// After an open of path failed with the system error code: prints the system's advice for it
// on standard error and in the log, the first time in this process that there is any (a
// refusal met at every scan or every retry is explained once, not at each).
void usb_open_refused(const char* path, unsigned code);
