#pragma once
// Page-level memory functions: fixed-address reservation and commit, release and protection.
//
// Every range these functions hand out or map is tracked with a protection shadow of one byte per
// host page, so that Protect can report the previous access (which the host cannot tell) and so
// that a change to the access a range already has costs no system call.
#include "base/memory/page_access.h"
#include "base/types.h"

namespace kiv::memory {

u32 GetPageSize() noexcept;
u32 GetAllocationGranularity() noexcept;

// Tests simulate hosts with other page sizes; 0 restores the real value.
void OverridePageSizeForTesting(u32 page_size) noexcept;

// Tests make the next `count` AllocFixed calls fail, as a host out of memory would.
void FailAllocFixedForTesting(u32 count) noexcept;

// Inside a mapped view or an earlier allocation, committing applies `access` and reserving leaves
// the memory as it is. Elsewhere a reservation takes fresh memory exactly at `address` (never
// replacing an existing mapping; reserve-only memory is inaccessible and not backed), and a commit
// alone fails. Returns `address`, or null on failure. The address must be page-aligned.
void* AllocFixed(void* address, u64 length, AllocationType type, PageAccess access) noexcept;

// Release with length 0 gives back a whole allocation made by AllocFixed; inside a mapped view it
// does nothing, since the view itself is unmapped later. Decommit drops the access of the range.
bool DeallocFixed(void* address, u64 length, DeallocationType type) noexcept;

// Changes the access of whole host pages covering [address, address + length), which must lie in
// one tracked range. `old_access`, when given, receives the access of the first page before.
bool Protect(void* address, u64 length, PageAccess access, PageAccess* old_access = nullptr) noexcept;

// Like Protect, but always makes the system call: for re-applying an access the host may have lost
// behind the shadow's back (a fault on a page the records say is accessible).
bool ReapplyProtect(void* address, u64 length, PageAccess access) noexcept;

// The access the shadow records for the host page holding `address` (kNoAccess when untracked).
PageAccess QueryAccess(const void* address) noexcept;

}  // namespace kiv::memory
