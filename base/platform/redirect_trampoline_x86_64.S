// Entry of a thread redirected by the safe-point signal. The handler left, at the stack pointer:
//   [rsp + 0]  the interrupted instruction address (this frame's return address)
//   [rsp + 8]  the interrupted stack pointer (the caller's canonical frame address)
//   [rsp + 16] the function to call
// The unwind rules below describe exactly that, and mark the frame as a signal frame, so the
// unwinder looks the interrupted instruction up as it is (not as a return address minus one) and
// an exception thrown by the target unwinds through the interrupted frames.
        .text
        .globl  kiv_platform_redirect_trampoline
        .hidden kiv_platform_redirect_trampoline
        .type   kiv_platform_redirect_trampoline, @function
        .p2align 4
kiv_platform_redirect_trampoline:
        .cfi_startproc simple
        .cfi_signal_frame
        // CFA = *(rsp + 8): DW_CFA_def_cfa_expression { DW_OP_breg7 8; DW_OP_deref }
        .cfi_escape 0x0f, 0x03, 0x77, 0x08, 0x06
        // Return address (column 16) at rsp + 0: DW_CFA_expression 16 { DW_OP_breg7 0 }
        .cfi_escape 0x10, 0x10, 0x02, 0x77, 0x00
        call    *16(%rsp)
        ud2
        .cfi_endproc
        .size   kiv_platform_redirect_trampoline, . - kiv_platform_redirect_trampoline

        .section .note.GNU-stack, "", @progbits
