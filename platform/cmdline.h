// platform/cmdline.h - the program's own command line as one text.
#pragma once

// GetCommandLineA: the whole command line, the program's own path included, as the process
// received it. Null when the system gives no text. The text lives as long as the process.
// The simulated PC joins the program's arguments the way a Windows parent quotes a child's
// command line (arguments with blanks or quotes in double quotes, backslashes before a quote
// doubled).
const char* command_line_text(void);
