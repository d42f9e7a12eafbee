// The loops of the run-time library's memory exports over guest memory, in the guest fault-recovery
// table (kernel/memory/guest_fault_recovery.h): pages lost between the range check and the loop end
// the loop at its failure exit with the faulting host address in rax. Each returns 0 when done.
//
// uintptr_t kiv_guest_count_equal_bytes(const u8* a, const u8* b, size_t count, size_t* equal)
//   *equal = the positions below count where the bytes of a and b are equal. 16 bytes a step: the
//   compare masks are subtracted into byte counters, which are summed before they can overflow.
//
// uintptr_t kiv_guest_count_equal_words(const u8* block, size_t words, u32 pattern, size_t* equal)
//   *equal = the 32-bit words of the block equal to pattern, compared as they lie in memory (the
//   caller passes the guest's big-endian pattern in that order).
//
// uintptr_t kiv_guest_fill_words(u8* block, size_t words, u32 pattern)
//   stores pattern (in memory order) words times from block, which need not be aligned.
#include "kernel/memory/guest_fault_recovery.h"

        .text

        .globl  kiv_guest_count_equal_bytes
        .hidden kiv_guest_count_equal_bytes
        .type   kiv_guest_count_equal_bytes, @function
        .p2align 5
kiv_guest_count_equal_bytes:
        .cfi_startproc
.Lbytes_begin:
        xorl    %eax, %eax
        xorl    %r8d, %r8d              // equal positions so far
        pxor    %xmm5, %xmm5
.Lbytes_round:
        movq    %rdx, %r9
        shrq    $5, %r9                 // 32-byte steps left
        jz      .Lbytes_below_32
        movl    $127, %r10d
        cmpq    %r10, %r9
        cmova   %r10, %r9               // a step adds up to 2 to a byte counter: 127 steps fit
        pxor    %xmm4, %xmm4
        .p2align 4
.Lbytes_32:
        movdqu  (%rdi), %xmm0
        movdqu  (%rsi), %xmm1
        movdqu  16(%rdi), %xmm2
        movdqu  16(%rsi), %xmm3
        pcmpeqb %xmm1, %xmm0
        pcmpeqb %xmm3, %xmm2
        psubb   %xmm0, %xmm4
        psubb   %xmm2, %xmm4
        addq    $32, %rdi
        addq    $32, %rsi
        subq    $32, %rdx
        decq    %r9
        jnz     .Lbytes_32
        psadbw  %xmm5, %xmm4
        pshufd  $0x4E, %xmm4, %xmm0
        paddq   %xmm4, %xmm0
        movq    %xmm0, %r9
        addq    %r9, %r8
        jmp     .Lbytes_round
.Lbytes_below_32:
        testq   %rdx, %rdx
        jz      .Lbytes_done
        movzbl  (%rdi), %r9d
        xorl    %r10d, %r10d
        cmpb    (%rsi), %r9b
        sete    %r10b
        addq    %r10, %r8
        incq    %rdi
        incq    %rsi
        decq    %rdx
        jmp     .Lbytes_below_32
.Lbytes_end:
.Lbytes_done:
        movq    %r8, (%rcx)
.Lbytes_fault:
        ret
        .cfi_endproc
        .size   kiv_guest_count_equal_bytes, . - kiv_guest_count_equal_bytes
        KIV_GUEST_FAULT_RECOVERY .Lbytes_begin, .Lbytes_end, .Lbytes_fault

        .globl  kiv_guest_count_equal_words
        .hidden kiv_guest_count_equal_words
        .type   kiv_guest_count_equal_words, @function
        .p2align 5
kiv_guest_count_equal_words:
        .cfi_startproc
.Lwords_begin:
        xorl    %eax, %eax
        xorl    %r8d, %r8d              // equal words so far
        movd    %edx, %xmm1
        pshufd  $0, %xmm1, %xmm1
        cmpq    $4, %rsi
        jb      .Lwords_single
        pxor    %xmm2, %xmm2            // one counter per lane; a lane sees at most 2^28 words
        .p2align 4
.Lwords_4:
        movdqu  (%rdi), %xmm0
        pcmpeqd %xmm1, %xmm0
        psubd   %xmm0, %xmm2
        addq    $16, %rdi
        subq    $4, %rsi
        cmpq    $4, %rsi
        jae     .Lwords_4
        pshufd  $0x4E, %xmm2, %xmm0
        paddd   %xmm0, %xmm2
        pshufd  $0xB1, %xmm2, %xmm0
        paddd   %xmm0, %xmm2
        movd    %xmm2, %r8d
.Lwords_single:
        testq   %rsi, %rsi
        jz      .Lwords_done
        xorl    %r10d, %r10d
        cmpl    (%rdi), %edx
        sete    %r10b
        addq    %r10, %r8
        addq    $4, %rdi
        decq    %rsi
        jmp     .Lwords_single
.Lwords_end:
.Lwords_done:
        movq    %r8, (%rcx)
.Lwords_fault:
        ret
        .cfi_endproc
        .size   kiv_guest_count_equal_words, . - kiv_guest_count_equal_words
        KIV_GUEST_FAULT_RECOVERY .Lwords_begin, .Lwords_end, .Lwords_fault

        .globl  kiv_guest_fill_words
        .hidden kiv_guest_fill_words
        .type   kiv_guest_fill_words, @function
        .p2align 5
kiv_guest_fill_words:
        .cfi_startproc
.Lfill_begin:
        xorl    %eax, %eax
        movd    %edx, %xmm0
        pshufd  $0, %xmm0, %xmm0
        .p2align 4
.Lfill_16:
        cmpq    $16, %rsi
        jb      .Lfill_4
        movdqu  %xmm0, (%rdi)
        movdqu  %xmm0, 16(%rdi)
        movdqu  %xmm0, 32(%rdi)
        movdqu  %xmm0, 48(%rdi)
        addq    $64, %rdi
        subq    $16, %rsi
        jmp     .Lfill_16
.Lfill_4:
        cmpq    $4, %rsi
        jb      .Lfill_single
        movdqu  %xmm0, (%rdi)
        addq    $16, %rdi
        subq    $4, %rsi
        jmp     .Lfill_4
.Lfill_single:
        testq   %rsi, %rsi
        jz      .Lfill_done
        movl    %edx, (%rdi)
        addq    $4, %rdi
        decq    %rsi
        jmp     .Lfill_single
.Lfill_end:
.Lfill_done:
.Lfill_fault:
        ret
        .cfi_endproc
        .size   kiv_guest_fill_words, . - kiv_guest_fill_words
        KIV_GUEST_FAULT_RECOVERY .Lfill_begin, .Lfill_end, .Lfill_fault

        .section .note.GNU-stack, "", @progbits
