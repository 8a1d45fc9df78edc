/*
 * Calls setup() once, then loop() repeatedly without end; main never returns.
 */
#include "Arduino.h"

int main()
{
    setup();
    for (;;) loop();
}
