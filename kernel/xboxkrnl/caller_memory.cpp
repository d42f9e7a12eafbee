/*
 * Turns a calling thread's guest addresses into host pointers. A word lookup is a four-byte range
 * lookup, so both go through the same write-access check.
 */
#include "kernel/xboxkrnl/caller_memory.h"

#include "kernel/memory/address_space.h"
#include "kernel/memory/guest_range.h"
#include "kernel/objects/thread_state.h"

namespace kiv::kernel::xboxkrnl {

GuestAddressSpace& CallerAddressSpace() noexcept {
  ThreadState* state = ThreadState::Get();
  if (!state || !state->GetRuntime()) detail::AbortNoRuntime();
  return *state->GetAddressSpace();
}

u8* CallerBytes(GuestAddressSpace& space, u32 address, u32 length) noexcept {
  detail::GuestRangeFailure failure;
  // The failure detail is dropped; callers learn only that the result is null.
  return detail::FindGuestRange(space, address, length, GuestAccess::kWrite, &failure);
}

be<u32>* CallerWord(GuestAddressSpace& space, u32 address) noexcept {
  return reinterpret_cast<be<u32>*>(CallerBytes(space, address, sizeof(u32)));
}

}  // namespace kiv::kernel::xboxkrnl
