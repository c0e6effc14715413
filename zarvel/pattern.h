// The CUC pattern: 16-bit unsigned counter values 0, 1, 2, ... one per two
// bytes, wrapping after 0xffff, stored with 16-bit stores in the
// processor's own byte order (big-endian on SPARC: 00 00 00 01 00 02 ...).
// Kept apart from the rest of the test so that the cross builds check it.
#ifndef ZARVEL_PATTERN_H
#define ZARVEL_PATTERN_H

#include <stddef.h>

// Fills size bytes at buf (aligned for 16-bit stores). An odd last byte
// gets the first byte, in memory order, of the next counter value.
void fill_pattern(void* buf, size_t size);

#endif
