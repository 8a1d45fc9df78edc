// fuzz/fake_net.h - a scripted peer behind platform/net.h, linked into fuzz targets only, so
// that the real code above the socket calls reads exactly the bytes an input gives.
#pragma once

#include <cstddef>
#include <string>

// The peer hands over its bytes in chunks whose sizes are taken in turn from chunk_sizes
// (cycled; none given means as much as is asked for). A size of 0 is a wait that times out
// once. With its bytes used up the peer closes the link. The arrays must outlive the link.
void fake_peer_start(const unsigned char* bytes, size_t size, const unsigned char* chunk_sizes,
                     size_t chunk_count);
// The same with a text, copied.
void fake_peer_start_text(const std::string& bytes);

// How many of its bytes the peer has handed over.
size_t fake_peer_handed_over(void);

// Everything the program sent since the peer started.
const std::string& fake_peer_received(void);

// The loopback port at which the peer listens (and accepts); others refuse.
enum { FAKE_PEER_PORT = 3149 };
