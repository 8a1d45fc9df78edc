// The monitor's command line: split in place as the process received it, and the usage line.
#include "serialmon.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

int split_command_line(char* text, char** words, int capacity)
{
    int count = 0, quoted = 0, len = 0;
    for (char* p = text; *p; ++p) {
        char c = *p;
        if (quoted) {
            if (c == '"') {
                // The word length stays: what follows a closing quote directly is cut off.
                *p = 0;
                quoted = 0;
                continue;
            }
        } else if (c == '"' && len == 0) {
            *p = 0;
            quoted = 1;
            continue;
        } else if (std::isspace((unsigned char)c)) {
            *p = 0;
            len = 0;
            continue;
        }
        if (len == 0 && count < capacity) words[count++] = p;
        ++len;
    }
    return count;
}

void serialmon_usage(void)
{
    std::fputs("Usage: quibex_serialmon [-v] <usblocation>\n", stderr);
    std::fflush(stderr);
    std::exit(1);
}
