// Inside the simulated platform: a hardware key is the node it belongs to.
#pragma once

#include "../devtree.h"

reg_key* reg_key_for_node(devnode node);
