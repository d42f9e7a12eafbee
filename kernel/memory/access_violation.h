#pragma once
// What the access-violation handler of the guest address space decides, and what it leaves behind
// for a crash report: a per-thread note of the last fault it could not handle, and process-wide
// counts of faults it fixed by re-applying stale host page protection.
#include <cstddef>
#include <cstdint>

#include "base/types.h"

namespace kiv::platform {
class Exception;
}

namespace kiv::kernel {

enum class AccessViolationResult : u8 { kHandled = 0, kMMIO = 1, kNotHandled = 2 };

// kUnderReconcileLock: a fault on a thread that holds the host-page reconcile lock, which the
// handler would have to take again (a hang); refused instead.
enum class FaultNoteKind : u8 { kMMIORegister = 0, kTitleAccess = 1, kPhysicalWrite = 2, kUnderReconcileLock = 3 };

// The last fault this host thread's handler noted. Written inside the signal handler, so it is a
// plain record in initial-exec TLS (no allocation on first use).
struct FaultNote {
  FaultNoteKind kind;
  u8 write;
  u8 valid;  // set by every note, never cleared
  u32 guest_address;
  u32 physical_address;   // kind 2 only, else 0
  u32 title_protect;      // kind 2 only, else 0
  u32 physical_protect;   // kind 2 only, else 0
};

const FaultNote& GetFaultNote() noexcept;
void WriteFaultNote(FaultNoteKind kind, u32 guest_address, bool write, u32 physical_address = 0,
                    u32 title_protect = 0, u32 physical_protect = 0) noexcept;

// Faults fixed by re-applying host page access, and the guest address of the last one.
struct StaleProtectionRecoveries {
  u32 count;
  u32 last_guest_address;
};
void CountStaleProtectionRecovery(u32 guest_address) noexcept;
StaleProtectionRecoveries PeekStaleProtectionRecoveries() noexcept;
// Returns the counts and starts them again from zero.
StaleProtectionRecoveries TakeStaleProtectionRecoveries() noexcept;

// Whether a guest address lies in one of the two MMIO register windows (0x7FC80000, 0x7FEA0000).
inline bool IsMMIOWindowAddress(u32 guest_address) noexcept {
  const u32 window = guest_address & 0xFFFF0000u;
  return window == 0x7FC80000u || window == 0x7FEA0000u;
}

// The handler the address space installs, with itself as data. A fault that the recovery path
// declines inside a routine of the guest fault-recovery table (guest_fault_recovery.h) resumes at
// that routine's failure exit, and leaves the note as it was.
bool GuestAccessViolationHandler(platform::Exception* exception, void* address_space);

// The crash-address describer the address space installs: the note, the guest address and the
// guest thread, each when it applies.
size_t DescribeGuestCrashAddress(uintptr_t host_address, char* buffer, size_t capacity);

// The guest thread's part of a crash report. The thread layer installs a function that fills the
// thread id and name of the calling host thread and returns true when it is a guest thread.
using CrashThreadIdentifier = bool (*)(u32* thread_id, char* name, size_t name_capacity);
void SetCrashThreadIdentifier(CrashThreadIdentifier identifier) noexcept;

}  // namespace kiv::kernel
