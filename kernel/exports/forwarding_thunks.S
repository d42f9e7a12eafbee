/* The exported thunks of the forwarding slots, one per slot, in the slots' registration order.
 * Each is the guest-call shape void(PPCContext& ctx, u8* membase): it loads its slot's body and
 * jumps to it with rdi and rsi untouched, so the body returns straight to the thunk's caller and
 * the thunk leaves no frame behind. Written in assembly so that the jump holds in every build,
 * whatever the optimiser or the sanitizers would do with a C++ tail call. */
#include "kernel/exports/forwarding_slot_layout.h"

#if defined(__CET__)
#define KIV_THUNK_ENTRY endbr64
#else
#define KIV_THUNK_ENTRY
#endif

    .hidden KIV_XAM_SLOTS_SYMBOL
    .hidden KIV_XBDM_SLOTS_SYMBOL
    .hidden KIV_REPORT_MISSING_XAM_BODY_SYMBOL

    .text

/* An exported guest function of its own, with the unwinder's default view of an entry point:
 * nothing pushed, the return address at the stack pointer. */
    .macro KIV_THUNK_BEGIN symbol
    .globl \symbol
    .type \symbol, @function
    .p2align 4
\symbol:
    .cfi_startproc
    KIV_THUNK_ENTRY
    .endm

    .macro KIV_THUNK_END symbol
    .cfi_endproc
    .size \symbol, . - \symbol
    .endm

/* xam: the body, or the missing-body report with the slot as its one argument. */
    .set .Lxam_slot, 0
    .macro KIV_XAM_THUNK symbol
    KIV_THUNK_BEGIN \symbol
    movq KIV_XAM_SLOTS_SYMBOL + .Lxam_slot * KIV_XAM_SLOT_SIZE + KIV_XAM_SLOT_BODY(%rip), %rax
    testq %rax, %rax
    jz 1f
    jmp *%rax
1:
    leaq KIV_XAM_SLOTS_SYMBOL + .Lxam_slot * KIV_XAM_SLOT_SIZE(%rip), %rdi
    jmp KIV_REPORT_MISSING_XAM_BODY_SYMBOL
    KIV_THUNK_END \symbol
    .set .Lxam_slot, .Lxam_slot + 1
    .endm

/* xbdm: the bound body, or the default stub while none is bound. */
    .set .Lxbdm_slot, 0
    .macro KIV_XBDM_THUNK symbol
    KIV_THUNK_BEGIN \symbol
    movq KIV_XBDM_SLOTS_SYMBOL + .Lxbdm_slot * KIV_XBDM_SLOT_SIZE + KIV_XBDM_SLOT_BOUND_BODY(%rip), %rax
    testq %rax, %rax
    jz 1f
    jmp *%rax
1:
    jmp *KIV_XBDM_SLOTS_SYMBOL + .Lxbdm_slot * KIV_XBDM_SLOT_SIZE + KIV_XBDM_SLOT_DEFAULT_BODY(%rip)
    KIV_THUNK_END \symbol
    .set .Lxbdm_slot, .Lxbdm_slot + 1
    .endm

#define KIV_XAM_FORWARD(Name) KIV_XAM_THUNK __imp__##Name
#define KIV_XAM_SHIM(Name) KIV_XAM_THUNK kivshim_##Name
#include "kernel/exports/xam_forwarded.inc"

#define KIV_XBDM_EXPORT(ordinal, Name, stub) KIV_XBDM_THUNK __imp__##Name
#include "kernel/exports/xbdm_exports.inc"

    .section .note.GNU-stack, "", @progbits
