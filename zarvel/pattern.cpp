/*
 * Fills a buffer with a running 16-bit counter.
 */
#include "pattern.h"

#include <stdint.h>
#include <string.h>

void fill_pattern(void* buf, size_t size) {
    uint16_t* p = static_cast<uint16_t*>(buf);
    uint16_t counter = 0;
    size_t n = size / 2;
    for (size_t i = 0; i < n; ++i) p[i] = counter++;
    // For size 5, counter is 2 here and its first byte in memory goes to offset 4.
    if (size % 2 != 0) memcpy(static_cast<unsigned char*>(buf) + size - 1, &counter, 1);
}
