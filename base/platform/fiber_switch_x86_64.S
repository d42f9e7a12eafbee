// The hand-written fiber switch of the System V x86-64 ABI.
//
// void kiv_fiber_switch(void** save_sp, void* load_sp)
//   Pushes the callee-saved registers, MXCSR and the x87 control word on the current stack, stores
//   the stack pointer in *save_sp, switches to load_sp and pops the same frame from there. Every
//   other register is caller-saved, so a switch looks like an ordinary call to both fibers.
//
// Frame, from the saved stack pointer up: x87 control word (2 bytes, at +0), MXCSR (at +4),
// r15, r14, r13, r12, rbx, rbp, return address. A new fiber's stack starts as such a frame whose
// r12 holds its entry function, r13 its argument, and whose return address is
// kiv_fiber_entry_thunk.
        .text
        .globl  kiv_fiber_switch
        .hidden kiv_fiber_switch
        .type   kiv_fiber_switch, @function
        .p2align 4
kiv_fiber_switch:
        .cfi_startproc
        pushq   %rbp
        .cfi_adjust_cfa_offset 8
        pushq   %rbx
        .cfi_adjust_cfa_offset 8
        pushq   %r12
        .cfi_adjust_cfa_offset 8
        pushq   %r13
        .cfi_adjust_cfa_offset 8
        pushq   %r14
        .cfi_adjust_cfa_offset 8
        pushq   %r15
        .cfi_adjust_cfa_offset 8
        subq    $8, %rsp
        .cfi_adjust_cfa_offset 8
        stmxcsr 4(%rsp)
        fnstcw  (%rsp)
        movq    %rsp, (%rdi)
        movq    %rsi, %rsp
        fldcw   (%rsp)
        ldmxcsr 4(%rsp)
        addq    $8, %rsp
        .cfi_adjust_cfa_offset -8
        popq    %r15
        .cfi_adjust_cfa_offset -8
        popq    %r14
        .cfi_adjust_cfa_offset -8
        popq    %r13
        .cfi_adjust_cfa_offset -8
        popq    %r12
        .cfi_adjust_cfa_offset -8
        popq    %rbx
        .cfi_adjust_cfa_offset -8
        popq    %rbp
        .cfi_adjust_cfa_offset -8
        ret
        .cfi_endproc
        .size   kiv_fiber_switch, . - kiv_fiber_switch

// First code of a new fiber: calls r12(r13) with an aligned stack. The entry never returns. The
// return address is undefined here, so unwinding and backtraces stop at the fiber's first frame.
        .globl  kiv_fiber_entry_thunk
        .hidden kiv_fiber_entry_thunk
        .type   kiv_fiber_entry_thunk, @function
        .p2align 4
kiv_fiber_entry_thunk:
        .cfi_startproc
        .cfi_undefined rip
        movq    %r13, %rdi
        callq   *%r12
        ud2
        .cfi_endproc
        .size   kiv_fiber_entry_thunk, . - kiv_fiber_entry_thunk

        .section .note.GNU-stack, "", @progbits
