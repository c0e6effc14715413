// The probe's steps through volatile memory, with a modelled register.
#include "g0asm.h"

int g0_model(uint64_t* word, g0_store_model stored, int* iterations) {
    volatile uint64_t* const cell = word;
    int n = 0;
    for (int i = 1; i < G0_ITERATIONS + 1; ++i) {
        ++n;
        *cell = G0_PRESET;
        // The zero register: a write is discarded, so it reads as zero.
        volatile uint64_t reg = G0_WRITTEN;
        reg = reg ^ reg;
        volatile uint64_t out[6];
        for (volatile uint64_t& o : out) o = reg;
        *cell = stored != nullptr ? stored(i, *cell) : reg;
        __asm__ __volatile__("nop\n\tnop\n\tnop\n\tnop" ::: "memory");
        uint64_t read = *cell;
        if (static_cast<uint32_t>(read) != 0) {
            if (iterations != nullptr) *iterations = n;
            return i;
        }
    }
    if (iterations != nullptr) *iterations = n;
    return 0;
}
