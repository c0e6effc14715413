! g0_asm for SPARC V9: int g0_asm(uint64_t* word).
!
! Runs in a register window of its own, so the registers of the caller are
! untouched. Each iteration stores 0x351 into the word, moves %g0 into the
! six outgoing argument registers, writes 0xeaf into %g0, stores %g0 (stx),
! runs four nops, loads the word (ldx) and compares it with zero; the branch
! uses the 32-bit condition codes, so only the low 32 bits decide.
        .section ".text"
        .align  4
        .global g0_asm
        .type   g0_asm, #function
g0_asm:
        save    %sp, -176, %sp
        mov     %i0, %l0                ! the word
        mov     1, %l1                  ! iteration counter
1:      mov     0x351, %l2
        stx     %l2, [%l0]
        mov     %g0, %o0
        mov     %g0, %o1
        mov     %g0, %o2
        mov     %g0, %o3
        mov     %g0, %o4
        mov     %g0, %o5
        or      %g0, 0xeaf, %g0         ! the write that must be discarded
        stx     %g0, [%l0]
        nop
        nop
        nop
        nop
        ldx     [%l0], %l3
        cmp     %l3, 0
        bne     %icc, errout1
         nop
        add     %l1, 1, %l1
        cmp     %l1, 255
        bl      %icc, 1b
         nop
        ret
         restore %g0, 0, %o0
errout1:
        ret
         restore %l1, 0, %o0            ! first failing iteration
        .size   g0_asm, .-g0_asm
        .section .note.GNU-stack,"",@progbits
