// Inside the simulated platform: what the combined wait needs to know of the calling thread's
// message queue (posted and sent messages, and the device-change notifications that become
// sent messages in the drain).
#pragma once

// Descriptors that become readable when a message of wake_mask arrives for the calling thread;
// returns how many were written to fds (at most 3).
int sim_message_fds(unsigned wake_mask, int* fds);
// 1 when a message of wake_mask waits for the calling thread.
int sim_message_waiting(unsigned wake_mask);
