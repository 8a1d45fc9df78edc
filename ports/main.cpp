/*
 * Starts the tool with its own module; only list mode ever returns a status, as the main loop has
 * no exit.
 */
#include "ports.h"

#include "../platform/window.h"

int main()
{
    return ports_main(module_self());
}
