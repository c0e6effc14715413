// g0_asm for aarch64: int g0_asm(uint64_t* word).
//
// The zero register is XZR. 0xeaf is written into it with the register
// form of orr (in the immediate form register 31 is SP, not XZR), XZR is
// stored with str (64 bits), and the word read back is tested with a
// 32-bit compare. Only caller-saved registers are used.
        .text
        .globl  g0_asm
        .type   g0_asm, %function
        .p2align 2
g0_asm:
        mov     x9, x0                  // the word
        mov     w10, #1                 // iteration counter
        mov     x12, #0xeaf
1:      mov     x11, #0x351
        str     x11, [x9]
        mov     x0, xzr
        mov     x1, xzr
        mov     x2, xzr
        mov     x3, xzr
        mov     x4, xzr
        mov     x5, xzr
        orr     xzr, xzr, x12           // the write that must be discarded
        str     xzr, [x9]
        nop
        nop
        nop
        nop
        ldr     x13, [x9]
        cmp     w13, #0                 // low 32 bits decide
        b.ne    2f
        add     w10, w10, #1
        cmp     w10, #255
        b.lt    1b
        mov     w0, #0
        ret
2:      mov     w0, w10                 // first failing iteration
        ret
        .size   g0_asm, .-g0_asm
        .section .note.GNU-stack,"",%progbits
