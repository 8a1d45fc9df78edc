/*
 * Shows and logs the system's advice on a failed open once; a call without advice does not use
 * that up.
 */
#include "open_refusal.h"

#include "platform/host_system.h"
#include "runtime/run_log.h"

#include <cstdio>

void usb_open_refused(const char* path, unsigned code)
{
    static int told = 0;
    if (told) return;
    char text[1024];
    if (!host_open_advice(code, path, text, sizeof text)) return;
    told = 1;
    std::fputs(text, stderr);
    std::fflush(stderr);
    log_printf("%s", text);
}
