// The rings. Both indices are read together under the lock and the span is worked out after
// leaving it; commit and consume publish a change, and wake the other side, under the lock.
#include "rings.h"

#include <cstring>
#include <initializer_list>

static unsigned char rx_bytes[RX_RING_SIZE];
static unsigned char tx_bytes[TX_RING_SIZE];
byte_ring rx_ring;
byte_ring tx_ring;

void ring_setup(byte_ring* ring, unsigned char* data, unsigned size)
{
    ring->data = data;
    ring->size = size;
    // Equal indices mean an empty ring. As w is the last byte written, the first byte goes to
    // index 1, not 0.
    ring->w = ring->r = 0;
    critical_section_init(&ring->lock);
}

static void read_indices(byte_ring* ring, unsigned* w, unsigned* r)
{
    critical_section_enter(&ring->lock);
    *w = ring->w;
    *r = ring->r;
    critical_section_leave(&ring->lock);
}

// With size 8, r = 5 and w = 2, the first call gives indices 6 and 7; once both are consumed r is
// 7, and the next call gives the 3 bytes at 0 to 2. A wrapped ring therefore takes two rounds to
// empty.
int ring_readable(byte_ring* ring, unsigned char** span)
{
    unsigned w, r, last = ring->size - 1;
    read_indices(ring, &w, &r);
    if (w >= r) {
        *span = ring->data + (r == last ? 0 : r + 1);
        return (int)(w - r);
    }
    if (r == last) {
        *span = ring->data;
        return (int)(w + 1);
    }
    *span = ring->data + r + 1;
    return (int)(last - r);
}

int ring_writable(byte_ring* ring, unsigned char** span)
{
    unsigned w, r, last = ring->size - 1;
    read_indices(ring, &w, &r);
    // The next write goes to index 0 and must stop before r, which leaves r bytes; r = 0 means the
    // ring is full.
    if (w == last) {
        *span = ring->data;
        return (int)r;
    }
    *span = ring->data + w + 1;
    // One byte stays unused, so that w never catches up with r and a full ring can't look empty.
    if (w < r) return (int)(r - 1 - w);
    return (int)(last - w);
}

int ring_free(byte_ring* ring)
{
    unsigned w, r;
    read_indices(ring, &w, &r);
    // With size 8, r = 5 and w = 2, 5 bytes wait (6, 7, 0, 1, 2) and 2 are free.
    unsigned waiting = w >= r ? w - r : ring->size - r + w;
    return (int)(ring->size - 1 - waiting);
}

static unsigned advance(unsigned index, int n, unsigned size)
{
    index += (unsigned)n;
    // One subtraction is enough because n stays below size: with size 8, 6 + 3 = 9 becomes 1.
    if (index > size - 1) index -= size;
    return index;
}

void ring_commit(byte_ring* ring, int n)
{
    critical_section_enter(&ring->lock);
    // The index moves before the event is set, so a woken consumer finds the new bytes. The bytes
    // themselves must already be in the span.
    ring->w = advance(ring->w, n, ring->size);
    if (ring->data_event) event_set(ring->data_event);
    critical_section_leave(&ring->lock);
}

void ring_consume(byte_ring* ring, int n)
{
    critical_section_enter(&ring->lock);
    ring->r = advance(ring->r, n, ring->size);
    if (ring->space_event) event_set(ring->space_event);
    critical_section_leave(&ring->lock);
}

void ring_drop_waiting(byte_ring* ring)
{
    critical_section_enter(&ring->lock);
    ring->r = ring->w;
    if (ring->space_event) event_set(ring->space_event);
    critical_section_leave(&ring->lock);
}

int rings_init(void)
{
    ring_setup(&rx_ring, rx_bytes, RX_RING_SIZE);
    ring_setup(&tx_ring, tx_bytes, TX_RING_SIZE);
    // The rings are static, so their event pointers start null; a repeated call keeps the existing
    // events but empties both rings.
    for (platform_event** e : {&rx_ring.data_event, &tx_ring.data_event, &rx_ring.space_event, &tx_ring.space_event})
        if (!*e) *e = event_create(0, 0);
    return rx_ring.data_event && tx_ring.data_event && rx_ring.space_event && tx_ring.space_event;
}

int rx_ring_readable(unsigned char** span) { return ring_readable(&rx_ring, span); }
void rx_ring_consume(int n) { ring_consume(&rx_ring, n); }
int rx_ring_writable(unsigned char** span) { return ring_writable(&rx_ring, span); }
void rx_ring_commit(int n) { ring_commit(&rx_ring, n); }
int rx_ring_free(void) { return ring_free(&rx_ring); }
int tx_ring_readable(unsigned char** span) { return ring_readable(&tx_ring, span); }
void tx_ring_consume(int n) { ring_consume(&tx_ring, n); }
int tx_ring_writable(unsigned char** span) { return ring_writable(&tx_ring, span); }
void tx_ring_commit(int n) { ring_commit(&tx_ring, n); }

int strip_nul_bytes(unsigned char* buffer, int length)
{
    // Run by run between the zero bytes (a report is usually its number 0 and one run).
    int kept = 0, at = 0;
    while (at < length) {
        // For 0 A 0 B, the runs A and B move to positions 0 and 1 and the result is 2. memmove is
        // needed because a run may overlap its new place.
        const void* zero = std::memchr(buffer + at, 0, (size_t)(length - at));
        int end = zero ? (int)((const unsigned char*)zero - buffer) : length;
        if (end > at && kept != at) std::memmove(buffer + kept, buffer + at, (size_t)(end - at));
        kept += end - at;
        at = end + 1;
    }
    return kept;
}

// The source buffer is changed, since its zero bytes are squeezed out first. With 10 bytes left
// and spans of 4 and 3, it stores 7 and drops 3.
int rx_ring_put(unsigned char* source, int length)
{
    int left = strip_nul_bytes(source, length);
    if (left == 0) return 0;
    unsigned char* span;
    int room = rx_ring_writable(&span);
    if (room == 0) return 0;
    int stored = 0;
    if (room < left) {
        std::memcpy(span, source, (size_t)room);
        // Committing the first span moves w to the end of the free stretch, so the next call can
        // offer the part at the start of the buffer.
        rx_ring_commit(room);
        stored = room;
        left -= room;
        room = rx_ring_writable(&span);
        if (room == 0) return stored;
        if (left > room) left = room;
    }
    std::memcpy(span, source + stored, (size_t)left);
    rx_ring_commit(left);
    return stored + left;
}
