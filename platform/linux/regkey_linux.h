// Inside the native Linux backend: a node's hardware key, whose only value is the PortName of
// a Ports node (its tty node, /dev/ttyACM0).
#pragma once

#include "../devtree.h"
#include "../regkey.h"

reg_key* reg_key_for_node(devnode node); // null when out of memory
