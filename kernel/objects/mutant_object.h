#pragma once
// Kernel mutants (object kind 2) over the platform mutant. The guest owner is a guest thread id;
// the platform mutant tracks the same ownership for the host thread that runs it.
#include <atomic>
#include <mutex>

#include "base/platform/mutant.h"
#include "base/types.h"
#include "kernel/objects/platform_object_slot.h"

namespace kiv::kernel {

class GuestAddressSpace;

class KIV_EXPORT MutantObject {
 public:
  // When initially owned, the owner is the calling guest thread (0 off one) with recursion 1.
  // `guest_address` is the title's X_KMUTANT (0 for a mutant the runtime created), whose abandoned
  // byte an acquisition clears in `address_space`.
  MutantObject(bool initially_owned, u32 guest_address, GuestAddressSpace* address_space = nullptr);

  // 0, or 0xC0000046 when the caller is not the owning guest thread (ownership then unchanged).
  // Abandon frees it at once and makes the next acquisition report abandonment. `previous`, when
  // given, receives 1 - the recursion count before.
  u32 Release(bool abandon, s32* previous);

  // Called by the waits after a wait on `handle` took the mutant (or reported abandonment): records
  // the caller as owner when `handle` is the current platform mutant, clears the guest abandoned
  // byte, and returns whether the mutant was abandoned. Any other handle changes nothing (false).
  bool OnAcquired(const platform::WaitHandle* handle);

  // Re-sync: takes the other's platform mutant, owner, recursion count and abandoned flag; the
  // replaced platform mutant retires.
  void Adopt(MutantObject& other);

  u32 GetOwnerThreadID() const noexcept { return owner_.load(std::memory_order_acquire); }
  u32 GetRecursionCount() const noexcept { return recursion_.load(std::memory_order_acquire); }
  bool IsAbandoned() const noexcept { return abandoned_.load(std::memory_order_acquire); }
  u32 GetGuestAddress() const noexcept { return guest_address_; }
  platform::Mutant* GetWaitHandle() const noexcept { return mutant_.get(); }

 private:
  PlatformObjectSlot<platform::Mutant> mutant_;
  std::atomic<u32> owner_{0};
  std::atomic<u32> recursion_{0};
  std::atomic<bool> abandoned_{false};
  u32 guest_address_;
  GuestAddressSpace* address_space_;
  std::mutex lock_;  // serialises Release, OnAcquired and Adopt
};

}  // namespace kiv::kernel
