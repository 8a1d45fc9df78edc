// The command line as Windows hands it to the process.
#include "../cmdline.h"

#include <windows.h>

const char* command_line_text(void)
{
    return GetCommandLineA();
}
