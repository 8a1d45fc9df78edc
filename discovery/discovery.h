// discovery/discovery.h - quibex_discovery: the IDE's pluggable discovery over the USB device
// registry and the port entries of portlist/, each board named by its USB location.
#pragma once

#include "portlist/port_list.h"

#include <string>

// What the discovery is doing, as its commands set it.
enum discovery_state {
    DISCOVERY_NEW,      // before HELLO
    DISCOVERY_IDLE,     // after HELLO or STOP
    DISCOVERY_POLLING,  // after START: LIST answers
    DISCOVERY_SYNC,     // after START_SYNC: add and remove events
};
extern discovery_state discovery_mode;

// The port object of an entry, as the last announcement gave it.
std::string discovery_port_object(const port_entry& entry, const port_device& dev);
// The ports present now, in entry order, as a JSON array.
std::string discovery_port_array(void);
// An add event for every port present now, in entry order.
void discovery_sync_burst(void);
// One command line: its answers written; 0 when the program is to end.
int discovery_command(const char* line);

struct platform_module;
int discovery_main(platform_module* instance);
