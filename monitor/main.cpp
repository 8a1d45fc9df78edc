/*
 * Hands this program's module handle to monitor_main, whose result becomes the exit status.
 */
#include "monitor.h"

#include "platform/window.h"

int main()
{
    return monitor_main(module_self());
}
