#pragma once
// The guest fault-recovery table: host routines that read or write guest memory after a range check,
// and that end in an error instead of a crash when another guest thread decommits or protects the
// pages between the check and the access.
//
// When such a routine faults in guest memory and the access-violation handler's own recovery (stale
// host protection, write watches) declines the fault, the handler looks the faulting instruction up
// in this table and resumes the thread at the routine's failure exit, with the host address of the
// faulting access in rax. Nothing the routine wrote before the fault is undone. A fault while the
// thread holds the host-page reconcile lock is never resumed (it ends the process with that cause
// named), nor is a fault outside guest memory (the host side of a copy is the caller's to get right).
//
// Joining the table. The routine is our own assembly (a fault inside a library routine has no
// failure exit of ours), in a .S file that includes this header:
//   1. Use the convention "uintptr_t Routine(...)": 0 when done, else the host address of the
//      faulting access; any further result goes through a pointer argument, stored on success.
//   2. Bracket every instruction that may touch guest memory with two labels and name the exit:
//          KIV_GUEST_FAULT_RECOVERY .Lroutine_begin, .Lroutine_end, .Lroutine_fault
//      (one row per span; a routine may have several).
//   3. At the failure exit the registers are those of the faulting instruction except rax: undo
//      what the routine pushed and return, leaving rax as it is.
// Then declare the routine in C++ (see guest_copy.h) and turn a non-zero result into the range
// check's needed-access error for the faulting page (GuestPageAccessError in guest_range.h).

#ifdef __ASSEMBLER__

// One row: 32-bit offsets, each from its own field, so the table needs no relocation at load.
.macro KIV_GUEST_FAULT_RECOVERY begin, end, exit
        .pushsection kiv_guest_fault_recovery, "a"
        .balign 4
        .long   \begin - .
        .long   \end - .
        .long   \exit - .
        .popsection
.endm

#else

#include <cstdint>

namespace kiv::kernel {

// The failure exit of the table row whose span holds this instruction address, or 0.
uintptr_t FindGuestFaultRecoveryExit(uintptr_t instruction) noexcept;

}  // namespace kiv::kernel

#endif
