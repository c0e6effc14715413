// The register probe: stores a non-zero value into the processor's zero
// register, stores the register to memory and reads it back, 254 times.
//
// g0_asm(word) runs on the processor the caller is bound to. Each iteration
// stores 0x351 into *word, writes 0xeaf into the zero register (the write
// must be discarded), stores the register to *word (64 bits), executes four
// nops, loads *word and tests its low 32 bits. It returns 0 when every
// iteration read zero (*word then holds 0), else the number (1 to 254) of
// the first iteration that did not (*word keeps the value read). It makes no
// system call, takes no lock and sends no message.
//
// One implementation per architecture (g0asm/<arch>.S), chosen by the
// build; other processors get the same steps in C++ (portable.cpp).
#ifndef ZARVEL_G0ASM_H
#define ZARVEL_G0ASM_H

#include <stdint.h>

constexpr uint64_t G0_PRESET = 0x351;   // stored into the word before each iteration
constexpr uint64_t G0_WRITTEN = 0xeaf;  // written into the zero register
constexpr int G0_ITERATIONS = 254;

extern "C" int g0_asm(uint64_t* word);

// The probe's steps in C++, with the zero register and its store to memory
// modelled. `stored` returns what the word holds after the register was
// stored in iteration `iteration`, given what it held before (G0_PRESET);
// null models a sound processor (the register reads as zero). `iterations`
// counts the iterations run. Used by the portable g0_asm and by the tests of
// the failure contract, which a sound processor cannot show.
using g0_store_model = uint64_t (*)(int iteration, uint64_t before);
int g0_model(uint64_t* word, g0_store_model stored, int* iterations);

#endif
