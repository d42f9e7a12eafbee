/*
 * Keeps the guest's record of a mutant (owner thread id, recursion count, abandoned flag) in step
 * with the platform mutant that threads wait on. A waiter takes the platform mutant first, then
 * OnAcquired records the ownership; Release undoes both sides, and Adopt takes over another
 * object's state whole. These three run under lock_, while the getters read the atomics without
 * it.
 */
#include "kernel/objects/mutant_object.h"

#include "kernel/memory/guest_range.h"
#include "kernel/objects/guest_dispatcher_objects.h"
#include "kernel/objects/kernel_thread.h"

namespace kiv::kernel {

namespace {
constexpr u32 kStatusMutantNotOwned = 0xC0000046;
}

MutantObject::MutantObject(bool initially_owned, u32 guest_address, GuestAddressSpace* address_space)
    : mutant_(platform::Mutant::Create(initially_owned)), guest_address_(guest_address), address_space_(address_space) {
  if (initially_owned) {
    owner_.store(KernelThread::GetCurrentThreadID(), std::memory_order_relaxed);
    recursion_.store(1, std::memory_order_relaxed);
  }
}

u32 MutantObject::Release(bool abandon, s32* previous) {
  std::lock_guard lock(lock_);
  const u32 caller = KernelThread::GetCurrentThreadID();
  // Id 0 stands for no owner, so a caller with id 0 is refused first; it would otherwise match a
  // free mutant.
  if (caller == 0 || caller != owner_.load(std::memory_order_acquire)) return kStatusMutantNotOwned;
  platform::Mutant* mutant = mutant_.get();
  u32 old_count;
  if (abandon) {
    old_count = recursion_.exchange(0, std::memory_order_acq_rel);
    owner_.store(0, std::memory_order_release);
    abandoned_.store(true, std::memory_order_release);
    // One platform release per recorded acquisition: a count of 3 needs three before another
    // thread can take it.
    for (u32 i = 0; i < old_count && mutant; ++i) (void)mutant->Release();
  } else {
    old_count = recursion_.fetch_sub(1, std::memory_order_acq_rel);
    if (old_count == 1) owner_.store(0, std::memory_order_release);
    if (!mutant || !mutant->Release()) {
      owner_.store(caller, std::memory_order_release);
      recursion_.fetch_add(1, std::memory_order_acq_rel);
      return kStatusMutantNotOwned;
    }
  }
  // The unsigned subtraction wraps and the cast restores the sign: a count of 1 gives 0, a count
  // of 3 gives -2.
  if (previous) *previous = static_cast<s32>(1 - old_count);
  return 0;
}

bool MutantObject::OnAcquired(const platform::WaitHandle* handle) {
  std::lock_guard lock(lock_);
  // Adopt may have replaced the platform mutant during the wait; a win on the old one must not
  // claim the new.
  if (handle == nullptr || handle != mutant_.get()) return false;
  const u32 caller = KernelThread::GetCurrentThreadID();
  const u32 previous_owner = owner_.exchange(caller, std::memory_order_acq_rel);
  if (previous_owner == caller && recursion_.load(std::memory_order_relaxed) != 0) {
    recursion_.fetch_add(1, std::memory_order_acq_rel);
  } else {
    recursion_.store(1, std::memory_order_release);
  }
  if (guest_address_ != 0 && address_space_) {
    const u32 byte = guest_address_ + offsetof(X_KMUTANT, abandoned);
    if (auto span = CheckGuestRange(*address_space_, byte, 1, GuestAccess::kWrite)) {
      std::atomic_ref<u8>((*span)[0]).store(0, std::memory_order_relaxed);
    }
  }
  return abandoned_.exchange(false, std::memory_order_acq_rel);
}

void MutantObject::Adopt(MutantObject& other) {
  // Taking both locks together avoids deadlock when two objects adopt from each other at once.
  std::scoped_lock lock(lock_, other.lock_);
  mutant_.Replace(other.mutant_.Release());
  owner_.store(other.owner_.load(std::memory_order_acquire), std::memory_order_release);
  recursion_.store(other.recursion_.load(std::memory_order_acquire), std::memory_order_release);
  abandoned_.store(other.abandoned_.load(std::memory_order_acquire), std::memory_order_release);
}

}  // namespace kiv::kernel
