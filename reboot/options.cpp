// quibex_reboot's options: the IDE's port choice, and "-s" for a request without the Loader.
#include "reboot.h"

#include "../runtime/run_log.h"
#include "../runtime/unquote_arg.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

char* arg_board;
char* arg_port;
char* arg_portlabel;
char* arg_portprotocol;
int direct_only;

// Unknown arguments are skipped without a message, and a repeated option keeps its last value.
void reboot_read_args(int argc, char** argv)
{
    struct value_option {
        const char* prefix;
        char** value;
    };
    const value_option values[] = {
        {"-board=", &arg_board},
        {"-port=", &arg_port},
        {"-portlabel=", &arg_portlabel},
        {"-portprotocol=", &arg_portprotocol},
    };
    for (int i = 1; i < argc; ++i) {
        char* arg = argv[i];
        if (std::strcmp(arg, "-v") == 0) log_verbose = 1;
        if (std::strcmp(arg, "-s") == 0) direct_only = 1;
        for (const value_option& v : values) {
            size_t n = std::strlen(v.prefix);
            // The '=' in each prefix keeps "-port=" from matching "-portlabel=x". For "-port=COM7"
            // n is 6, so unquote_arg gets "COM7".
            if (std::strncmp(arg, v.prefix, n) == 0) *v.value = unquote_arg(arg + n, "reboot: unable to allocated memory\n");
        }
    }
}

// Works on what reboot_read_args stored, so it must run after it; flags are only set here, never
// cleared.
void reboot_choose_selection(void)
{
    if (arg_port) log_echo("location = %s\n", arg_port);
    if (arg_portlabel) log_echo("portlabel = %s\n", arg_portlabel);
    if (arg_portprotocol) log_echo("portprotocol = %s\n", arg_portprotocol);
    // With either one missing all three flags stay 0: a port alone does not tell a location from a
    // serial name.
    if (!arg_port || !arg_portprotocol) return;
    // Tested first, so under this protocol even a port called "fake serial" is taken as a
    // location.
    if (std::strcmp(arg_portprotocol, "Quibex") == 0) {
        only_location = 1;
        log_echo("Only location %s will be tried", arg_port);
    } else if (std::strcmp(arg_port, "fake serial") == 0) {
        log_echo("Emulated serial devices will be tried first");
        emulated_first = 1;
    } else if (std::strcmp(arg_portprotocol, "serial") == 0 && is_com_port_name(arg_port)) {
        log_echo("Serial device %s will be tried first", arg_port);
        serial_first = 1;
    }
}
