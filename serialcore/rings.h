// serialcore/rings.h - the two rings between the port I/O of the main loop and the relay
// threads: rx_ring (board to stdout) and tx_ring (stdin to board). Each has one producer and
// one consumer; the indices change only under the ring's lock, the bytes are touched without
// it, inside the spans handed out.
#pragma once

#include "platform/critical_section.h"
#include "platform/event.h"

enum {
    RX_RING_SIZE = 1048576,
    TX_RING_SIZE = 262144,
};

struct byte_ring {
    unsigned char* data;
    unsigned size;                // N; at most N - 1 bytes wait
    unsigned w;                   // position of the last byte written
    unsigned r;                   // position of the last byte consumed
    critical_section lock;
    platform_event* data_event;   // auto-reset, signalled by each commit
    platform_event* space_event;  // auto-reset, signalled by each consume
};

// Indices 0, the lock initialised, the events left to the caller.
void ring_setup(byte_ring* ring, unsigned char* data, unsigned size);
// The waiting bytes lying contiguously from *span.
int ring_readable(byte_ring* ring, unsigned char** span);
// The free bytes lying contiguously from *span.
int ring_writable(byte_ring* ring, unsigned char** span);
// All free bytes, in one span or two.
int ring_free(byte_ring* ring);
// Advance by at most the span last handed out.
void ring_commit(byte_ring* ring, int n);
void ring_consume(byte_ring* ring, int n);
// Drops every waiting byte (a consume of them all); only while neither side is at work.
void ring_drop_waiting(byte_ring* ring);

extern byte_ring rx_ring;
extern byte_ring tx_ring;

// rx_lock and tx_lock, then rx_event and tx_event, then the two space events. 1 on success.
int rings_init(void);

int rx_ring_readable(unsigned char** span);
void rx_ring_consume(int n);
int rx_ring_writable(unsigned char** span);
void rx_ring_commit(int n);
int rx_ring_free(void);
int tx_ring_readable(unsigned char** span);
void tx_ring_consume(int n);
int tx_ring_writable(unsigned char** span);
void tx_ring_commit(int n);

// Removes every zero byte in place, keeping the order; the new length.
int strip_nul_bytes(unsigned char* buffer, int length);
// An emulated-serial input report into rx_ring: its non-zero bytes, as many as fit into at
// most two spans; the rest is dropped. The number stored.
int rx_ring_put(unsigned char* source, int length);
