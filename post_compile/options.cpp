/*
 * Turns the command line into pc_options and then stops the run if a value cannot be passed on
 * unchanged. Reading only records: unknown arguments are ignored and a repeated option keeps its
 * last value. Checking is a separate step, which post_compile_main makes after it has seen that
 * file and path are present and before it opens the link. The check builds the quibex_reboot
 * command line only to learn whether it fits; the text is built again when the child is run.
 */
#include "options.h"
#include "post_compile.h"

#include "../runtime/run_log.h"
#include "../runtime/support_notice.h"
#include "../runtime/unquote_arg.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Static storage starts zeroed, so an option that is not given stays null and reboot stays 0.
post_compile_options pc_options;

void post_compile_read_args(int argc, char** argv)
{
    struct value_option {
        const char* prefix;
        char** value;
    };
    // The position in this table is also the index into copied. A new option needs the array size
    // and the loop bound, both 7, raised with it.
    const value_option values[] = {
        {"-file=", &pc_options.file},
        {"-path=", &pc_options.path},
        {"-tools=", &pc_options.tools},
        {"-board=", &pc_options.board},
        {"-port=", &pc_options.port},
        {"-portlabel=", &pc_options.portlabel},
        {"-portprotocol=", &pc_options.portprotocol},
    };
    // Which values are copies of their own, so that a later occurrence can release them.
    int copied[7] = {0};
    for (int i = 1; i < argc; ++i) {
        char* arg = argv[i];
        if (std::strcmp(arg, "-v") == 0) log_verbose = 1;
        if (std::strncmp(arg, "-reboot", 7) == 0) pc_options.reboot = 1;
        for (int k = 0; k < 7; ++k) {
            size_t n = std::strlen(values[k].prefix);
            // The "=" is part of each prefix and keeps similar names apart: "-portlabel=x" fails
            // against "-port=" at the sixth character, "l" instead of "=".
            if (std::strncmp(arg, values[k].prefix, n) != 0) continue;
            // Without this test a repeated option could free memory that belongs to argv, since
            // unquote_arg may return a pointer into the argument itself.
            if (copied[k]) std::free(*values[k].value);
            *values[k].value = unquote_arg(arg + n, "quibex_post_compile: unable to allocated memory\n" QUIBEX_SUPPORT_NOTICE);
            copied[k] = *values[k].value && *values[k].value != arg + n;
        }
    }
}

// The text serves as the format of both calls, so it must hold exactly one %s.
[[noreturn]] static void refuse_option(const char* text, const char* option)
{
    std::fprintf(stderr, text, option);
    log_printf(text, option);
    log_fatal("quit");
}

void post_compile_check_options(void)
{
    const struct {
        const char* option;
        const char* value;
    } values[] = {
        {"-file=", pc_options.file},   {"-path=", pc_options.path},
        {"-tools=", pc_options.tools}, {"-board=", pc_options.board},
        {"-port=", pc_options.port},   {"-portlabel=", pc_options.portlabel},
        {"-portprotocol=", pc_options.portprotocol},
    };
    // A zero byte cannot occur: the argument ends there.
    for (const auto& v : values)
        if (v.value && std::strpbrk(v.value, "\r\n"))
            refuse_option("The value of %s holds a line break (carriage return or line feed); refused.\n", v.option);
    if (pc_options.tools && std::strchr(pc_options.tools, '"'))
        refuse_option("The value of %s holds a double quote; refused.\n", "-tools=");
    // An empty tools directory is left out because the build reads its last character;
    // post_compile_run_reboot reports that case itself. The 8191 is LAUNCH_BUFFER_SIZE less the
    // terminator.
    if (pc_options.reboot && pc_options.tools && *pc_options.tools && !reboot_command_line_build())
        refuse_option("The quibex_reboot command line would be longer than %s bytes; refused.\n", "8191");
}

void post_compile_usage(void)
{
    std::fputs("\n"
               "quibex_post_compile - inform the Quibex Loader of freshly compiled code\n"
               "\n"
               "Usage:\n"
               "   quibex_post_compile -file=<file> -path=<path> -tools=<toolspath>\n"
               "\n"
               "       <file> - The code to program (without .hex) to your Quibex board\n"
               "       <path> - The directory where <file.hex> is located\n"
               "       <toolspath> - The directory where the Quibex Loader is located\n"
               "\n",
               stdout);
    std::fflush(stdout);
    log_fatal("quit");
}
