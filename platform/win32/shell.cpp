/*
 * Opens a file through its shell association; ShellExecuteA's result, cast to int, is the code.
 */
#include "../shell.h"

#include <windows.h>
#include <shellapi.h>

int shell_open(const char* file, int* code)
{
    HINSTANCE r = ShellExecuteA(NULL, "open", file, "", NULL, SW_SHOWNORMAL);
    *code = (int)(INT_PTR)r;
    return *code > SHELL_MAX_ERROR_CODE;
}
