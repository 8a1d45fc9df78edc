// The sketch's view of a Quibex board: the two functions every sketch supplies.
#pragma once

void setup();
void loop();
