/*
 * Hands this process's module to serialmon_main, which never returns.
 */
#include "serialmon.h"

int main()
{
    serialmon_main(module_self());
}
