/*
 * Passes module_self() to discovery_main, whose result becomes the exit code.
 */
#include "discovery.h"

#include "platform/window.h"

int main()
{
    return discovery_main(module_self());
}
