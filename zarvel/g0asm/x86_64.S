// g0_asm for x86-64 (System V ABI): int g0_asm(uint64_t* word).
//
// x86-64 has no architectural zero register. The nearest data path is the
// zero idiom: a register cleared by xor with itself, which the core
// resolves at register renaming. Each iteration loads 0xeaf into %rax,
// clears it with the idiom, copies it into the six argument registers,
// stores it (64 bits), runs four nops, loads the word back and tests its
// low 32 bits. Only caller-saved registers are used.
        .text
        .globl  g0_asm
        .type   g0_asm, @function
g0_asm:
        mov     %rdi, %r10              // the word
        mov     $1, %r11d               // iteration counter
1:      movq    $0x351, (%r10)
        mov     $0xeaf, %eax
        xor     %rax, %rax              // the zero idiom
        mov     %rax, %rdi
        mov     %rax, %rsi
        mov     %rax, %rdx
        mov     %rax, %rcx
        mov     %rax, %r8
        mov     %rax, %r9
        mov     %rax, (%r10)
        nop
        nop
        nop
        nop
        mov     (%r10), %rax
        test    %eax, %eax              // low 32 bits decide
        jnz     2f
        inc     %r11d
        cmp     $255, %r11d
        jl      1b
        xor     %eax, %eax
        ret
2:      mov     %r11d, %eax             // first failing iteration
        ret
        .size   g0_asm, .-g0_asm
        .section .note.GNU-stack,"",@progbits
