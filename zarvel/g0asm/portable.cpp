// g0_asm for a processor without an assembly probe of its own: the same
// steps in C++ through volatile memory.
#include "g0asm.h"

extern "C" int g0_asm(uint64_t* word) { return g0_model(word, nullptr, nullptr); }
