// Starting the Loader through the shell when none answers, and waiting for it on the link.
#include "options.h"
#include "post_compile.h"

#include "../platform/host_system.h"
#include "../platform/shell.h"
#include "../runtime/loader_link.h"
#include "../runtime/run_log.h"
#include "../runtime/support_notice.h"
#include "../runtime/tool.h"

#include <cstdio>
#include <cstring>

// Shared by two uses that must not overlap: the path built here is finished with once shell_open
// returns, and reboot_command_line_build later overwrites it.
char launch_buffer[LAUNCH_BUFFER_SIZE];

enum { LOADER_START_ATTEMPTS = 20, LOADER_START_PAUSE_MS = 100 };

void post_compile_start_loader(void)
{
    std::fputs("Opening Quibex Loader...\n", stderr);
    const char* tools = pc_options.tools;
    // The empty text must be caught as well as null, because the last character is read below at
    // length minus one.
    if (!tools || !*tools) {
        std::fputs("Tools directory is unknown!\n\n" QUIBEX_SUPPORT_NOTICE, stderr);
        post_compile_usage();
    }
    int n;
    const char sep = host_dir_separator();
    // Adds the separator only when it is not there yet: with "\" as separator, both "C:\t" and
    // "C:\t\" give "C:\t\quibex" plus the suffix.
    if (tools[std::strlen(tools) - 1] == sep)
        n = std::snprintf(launch_buffer, sizeof launch_buffer, "%squibex%s", tools, host_executable_suffix());
    else
        n = std::snprintf(launch_buffer, sizeof launch_buffer, "%s%cquibex%s", tools, sep, host_executable_suffix());
    // snprintf returns the length the whole text needs, so 8191 still fits beside the terminator
    // and 8192 means the path was cut.
    if (n < 0 || n >= (int)sizeof launch_buffer) {
        // A cut path would open some other file.
        static const char text[] = "The Quibex Loader path would be longer than 8191 bytes; refused.\n";
        std::fputs(text, stderr);
        log_printf("%s", text);
        log_fatal("quit");
    }

    int code = 0;
    if (!shell_open(launch_buffer, &code)) {
        std::fprintf(stderr, "Could not start Quibex Loader application! (r=%d)\n", code);
        std::fprintf(stderr, "  attempted: %s\n", launch_buffer);
        log_printf("Could not start Quibex Loader application! (r=%d)\n", code);
        log_printf("  attempted: %s\n", launch_buffer);
        log_fatal("quit");
    }
    // The shell does not wait for the Loader to start listening.
    for (int i = 0; i < LOADER_START_ATTEMPTS; ++i) {
        // Tried before each pause, so a Loader that is already listening costs no delay. Twenty
        // failures add up to two seconds of pauses, plus whatever the attempts themselves take.
        if (loader_open()) return;
        sleep_ms(LOADER_START_PAUSE_MS);
    }
    log_printf("Unable find Quibex Loader.  (p)  ");
    std::fputs("Unable find Quibex Loader.  (p)  "
               "Is the Quibex Loader application running?\n"
               "Is a firewall (eg, ZoneAlarm) blocking localhost communication?\n",
               stderr);
    log_fatal("quit");
}
