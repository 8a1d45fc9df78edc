// Re-executing a process under umockdev's preload, which must be in the initial library list
// of every process that touches faked devices (the sanitizer runtime, when linked, goes first).
#pragma once

// Returns when the preload is already loaded; otherwise re-executes /proc/self/exe with it
// (children inherit it) and exits 2 if that fails.
void run_under_umockdev_preload(char** argv);

// A loopback of the process's own (tests/support/private_network.h) whose datagram queues hold
// 1024 messages: a process that reads its monitor only after plugging boards finds every event
// queued instead of losing the sender to a full queue. 1 when it moved.
int enter_private_network_for_events(void);
