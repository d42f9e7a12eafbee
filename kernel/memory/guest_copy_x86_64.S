// Copies between host and guest memory that survive losing the guest pages midway (see
// guest_fault_recovery.h). All three go forward, one load and its store at a time, so a fault leaves
// everything before the faulting 16-byte block copied; each returns 0 when done, else the host
// address of the faulting access (placed in rax by the fault handler at the failure exit).
//
// uintptr_t kiv_guest_copy(void* destination, const void* source, size_t count)
//   count bytes, unchanged. 64 bytes a round: SSE2 keeps pace with the library memcpy at the sizes
//   exports copy, without a run-time choice of routine.
//
// uintptr_t kiv_guest_copy_string(char* destination, const u8* source, size_t count, size_t* length)
//   bytes up to a zero byte or count bytes; *length = the bytes before the zero (or count). The
//   destination holds count bytes: whole 16-byte blocks are stored before their zero is looked for.
//
// uintptr_t kiv_guest_copy_string16(char16_t* destination, const u8* source, size_t count,
//                                   size_t* length)
//   the same over big-endian 16-bit units, stored in host order; count and *length in units.
#include "kernel/memory/guest_fault_recovery.h"

        .text

        .globl  kiv_guest_copy
        .hidden kiv_guest_copy
        .type   kiv_guest_copy, @function
        .p2align 5
kiv_guest_copy:
        .cfi_startproc
.Lcopy_begin:
        xorl    %eax, %eax
        cmpq    $128, %rdx
        jb      .Lcopy_below_128
        cmpb    $0, kiv_guest_copy_avx2(%rip)
        je      .Lcopy_64
        .p2align 4
.Lcopy_128:
        vmovdqu (%rsi), %ymm0
        vmovdqu %ymm0, (%rdi)
        vmovdqu 32(%rsi), %ymm1
        vmovdqu %ymm1, 32(%rdi)
        vmovdqu 64(%rsi), %ymm2
        vmovdqu %ymm2, 64(%rdi)
        vmovdqu 96(%rsi), %ymm3
        vmovdqu %ymm3, 96(%rdi)
        subq    $-128, %rsi
        subq    $-128, %rdi
        addq    $-128, %rdx
        cmpq    $128, %rdx
        jae     .Lcopy_128
.Lcopy_128_end:
        vzeroupper
.Lcopy_below_128:
        cmpq    $64, %rdx
        jb      .Lcopy_below_64
        .p2align 4
.Lcopy_64:
        movdqu  (%rsi), %xmm0
        movdqu  %xmm0, (%rdi)
        movdqu  16(%rsi), %xmm1
        movdqu  %xmm1, 16(%rdi)
        movdqu  32(%rsi), %xmm2
        movdqu  %xmm2, 32(%rdi)
        movdqu  48(%rsi), %xmm3
        movdqu  %xmm3, 48(%rdi)
        addq    $64, %rsi
        addq    $64, %rdi
        subq    $64, %rdx
        cmpq    $64, %rdx
        jae     .Lcopy_64
.Lcopy_below_64:
        cmpq    $16, %rdx
        jb      .Lcopy_below_16
        movdqu  (%rsi), %xmm0
        movdqu  %xmm0, (%rdi)
        addq    $16, %rsi
        addq    $16, %rdi
        subq    $16, %rdx
        jmp     .Lcopy_below_64
.Lcopy_below_16:
        testb   $8, %dl
        jz      1f
        movq    (%rsi), %rcx
        movq    %rcx, (%rdi)
        addq    $8, %rsi
        addq    $8, %rdi
1:      testb   $4, %dl
        jz      2f
        movl    (%rsi), %ecx
        movl    %ecx, (%rdi)
        addq    $4, %rsi
        addq    $4, %rdi
2:      testb   $2, %dl
        jz      3f
        movzwl  (%rsi), %ecx
        movw    %cx, (%rdi)
        addq    $2, %rsi
        addq    $2, %rdi
3:      testb   $1, %dl
        jz      .Lcopy_done
        movzbl  (%rsi), %ecx
        movb    %cl, (%rdi)
.Lcopy_end:
.Lcopy_done:
.Lcopy_fault:
        ret
.Lcopy_fault_256:
        vzeroupper
        ret
        .cfi_endproc
        .size   kiv_guest_copy, . - kiv_guest_copy
        KIV_GUEST_FAULT_RECOVERY .Lcopy_128, .Lcopy_128_end, .Lcopy_fault_256
        KIV_GUEST_FAULT_RECOVERY .Lcopy_begin, .Lcopy_end, .Lcopy_fault

        .globl  kiv_guest_copy_string
        .hidden kiv_guest_copy_string
        .type   kiv_guest_copy_string, @function
        .p2align 5
kiv_guest_copy_string:
        .cfi_startproc
.Lstring_begin:
        xorl    %eax, %eax
        xorl    %r8d, %r8d              // bytes done
        pxor    %xmm1, %xmm1
.Lstring_16:
        movq    %rdx, %r9
        subq    %r8, %r9
        cmpq    $16, %r9
        jb      .Lstring_bytes
        movdqu  (%rsi,%r8), %xmm0
        movdqu  %xmm0, (%rdi,%r8)
        pcmpeqb %xmm1, %xmm0
        pmovmskb %xmm0, %r9d
        testl   %r9d, %r9d
        jnz     .Lstring_zero_in_block
        addq    $16, %r8
        jmp     .Lstring_16
.Lstring_zero_in_block:
        bsfl    %r9d, %r9d
        addq    %r9, %r8
        jmp     .Lstring_done
.Lstring_bytes:
        cmpq    %rdx, %r8
        je      .Lstring_done
        movzbl  (%rsi,%r8), %r9d
        testl   %r9d, %r9d
        jz      .Lstring_done
        movb    %r9b, (%rdi,%r8)
        incq    %r8
        jmp     .Lstring_bytes
.Lstring_end:
.Lstring_done:
        movq    %r8, (%rcx)
.Lstring_fault:
        ret
        .cfi_endproc
        .size   kiv_guest_copy_string, . - kiv_guest_copy_string
        KIV_GUEST_FAULT_RECOVERY .Lstring_begin, .Lstring_end, .Lstring_fault

        .globl  kiv_guest_copy_string16
        .hidden kiv_guest_copy_string16
        .type   kiv_guest_copy_string16, @function
        .p2align 5
kiv_guest_copy_string16:
        .cfi_startproc
.Lstring16_begin:
        xorl    %eax, %eax
        xorl    %r8d, %r8d              // units done
        pxor    %xmm3, %xmm3
.Lstring16_8:
        movq    %rdx, %r9
        subq    %r8, %r9
        cmpq    $8, %r9
        jb      .Lstring16_units
        movdqu  (%rsi,%r8,2), %xmm0
        movdqa  %xmm0, %xmm1
        psrlw   $8, %xmm0
        psllw   $8, %xmm1
        por     %xmm1, %xmm0
        movdqu  %xmm0, (%rdi,%r8,2)
        pcmpeqw %xmm3, %xmm0
        pmovmskb %xmm0, %r9d
        testl   %r9d, %r9d
        jnz     .Lstring16_zero_in_block
        addq    $8, %r8
        jmp     .Lstring16_8
.Lstring16_zero_in_block:
        bsfl    %r9d, %r9d
        shrl    $1, %r9d
        addq    %r9, %r8
        jmp     .Lstring16_done
.Lstring16_units:
        cmpq    %rdx, %r8
        je      .Lstring16_done
        movzwl  (%rsi,%r8,2), %r9d
        rolw    $8, %r9w
        testw   %r9w, %r9w
        jz      .Lstring16_done
        movw    %r9w, (%rdi,%r8,2)
        incq    %r8
        jmp     .Lstring16_units
.Lstring16_end:
.Lstring16_done:
        movq    %r8, (%rcx)
.Lstring16_fault:
        ret
        .cfi_endproc
        .size   kiv_guest_copy_string16, . - kiv_guest_copy_string16
        KIV_GUEST_FAULT_RECOVERY .Lstring16_begin, .Lstring16_end, .Lstring16_fault

        .section .note.GNU-stack, "", @progbits
