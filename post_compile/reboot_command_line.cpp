// The quibex_reboot command line: the quoted executable in the tools directory, its own name
// once more, then "-v" and the port options, each option value quoted so that the child
// receives it exactly.
#include "options.h"
#include "post_compile.h"

#include "../platform/host_system.h"
#include "../runtime/run_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

// Appends formatted text within the space left of launch_buffer; 0 when it was cut.
__attribute__((format(printf, 1, 2))) static int append(const char* format, ...)
{
    size_t len = std::strlen(launch_buffer);
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(launch_buffer + len, sizeof launch_buffer - len, format, ap);
    va_end(ap);
    return n >= 0 && (size_t)n < sizeof launch_buffer - len;
}

int reboot_command_line_build(void)
{
    int fits = 1;
    const char* tools = pc_options.tools;
    launch_buffer[0] = 0;
    const char sep = host_dir_separator();
    const char* suffix = host_executable_suffix();
    if (tools[std::strlen(tools) - 1] == sep)
        fits &= append("\"%squibex_reboot%s\"", tools, suffix);
    else
        fits &= append("\"%s%cquibex_reboot%s\"", tools, sep, suffix);
    // Every slash of the executable's path becomes the system's separator.
    for (char* p = launch_buffer; *p; ++p)
        if (*p == '/') *p = sep;
    fits &= append(" quibex_reboot%s", suffix);
    if (log_verbose) fits &= append(" -v");

    const struct {
        const char* name;
        const char* value;
    } passed_on[] = {
        {"-board=", pc_options.board},
        {"-port=", pc_options.port},
        {"-portlabel=", pc_options.portlabel},
        {"-portprotocol=", pc_options.portprotocol},
    };
    for (const auto& o : passed_on) {
        if (!o.value) continue;
        fits &= append(" ");
        fits &= append_quoted_option(launch_buffer, sizeof launch_buffer, o.name, o.value);
    }
    return fits;
}
