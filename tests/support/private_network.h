// A loopback of the test's own, so tests that use the Loader's fixed ports run side by side.
#pragma once

// Moves the process into a new network namespace with its loopback up. 1 when it did; 0 when
// the machine does not allow it (the test then shares the machine's loopback).
int enter_private_network(void);
