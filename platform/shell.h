// platform/shell.h - opening a file through the operating system's shell (shell32).
#pragma once

enum { SHELL_MAX_ERROR_CODE = 32 };  // results of 32 or less are failures

// ShellExecuteA(NULL, "open", file, "", NULL, SW_SHOWNORMAL): opens file as if the user had
// opened it, without waiting for it. *code receives the shell's result (the HINSTANCE as a
// number). 1 when *code is above 32.
int shell_open(const char* file, int* code);
