/*
 * Keeps the ownership of a recursive mutex in atomics: owner_ points to the owning thread's Waiter
 * and recursion_ counts its acquisitions. TryAcquire takes a free mutant and AfterAcquire then
 * enters it in the owner's list. Release, on its last level, takes it off that list, frees it and
 * wakes waiters; Abandon does the same for an owner thread that ends.
 */
#include "base/platform/mutant.h"

#include "base/platform/wait_engine.h"

namespace kiv::platform {

std::unique_ptr<Mutant> Mutant::Create(bool initial_owner) {
  std::unique_ptr<Mutant> mutant(new Mutant());
  if (initial_owner) {
    detail::Waiter& self = detail::CurrentWaiter();
    mutant->owner_.store(&self, std::memory_order_relaxed);
    mutant->recursion_.store(1, std::memory_order_relaxed);
    mutant->LinkOwned(self);
  }
  return mutant;
}

Mutant::~Mutant() {
  // Comes first so that the owner's list no longer leads to this object; the lock below then waits
  // for an abandonment already under way.
  UnlinkOwned();
  std::lock_guard abandoning(abandon_lock_);
}

bool Mutant::IsOwnedByCurrentThread() const noexcept {
  return owner_.load(std::memory_order_acquire) == &detail::CurrentWaiter();
}

bool Mutant::Release() noexcept {
  detail::Waiter& self = detail::CurrentWaiter();
  if (owner_.load(std::memory_order_acquire) != &self) return false;
  // Relaxed is enough, since this thread is the owner and others leave the count alone until
  // owner_ is cleared.
  const u32 recursion = recursion_.load(std::memory_order_relaxed);
  if (recursion > 1) {
    recursion_.store(recursion - 1, std::memory_order_relaxed);
    return true;
  }
  // Must precede the clearing of owner_: LinkOwned returns early while listed_in_ is set, so a
  // quick next owner would otherwise miss its own list entry.
  UnlinkOwned();
  FreeForNextOwner(false);
  return true;
}

void Mutant::Abandon(std::unique_lock<std::mutex>& owned_lock) noexcept {
  // Taken before the mutant leaves the owner's list: from then on a destruction that no longer
  // finds it listed still waits here.
  std::lock_guard abandoning(abandon_lock_);
  UnlinkOwnedLocked(*listed_in_.load(std::memory_order_relaxed));
  // The wake-up runs without the list lock but still under abandon_lock_, which holds off the
  // destructor until WakeWaiters has finished.
  owned_lock.unlock();
  FreeForNextOwner(true);
}

void Mutant::FreeForNextOwner(bool abandoned) noexcept {
  recursion_.store(0, std::memory_order_relaxed);
  if (abandoned) abandoned_.store(true, std::memory_order_relaxed);
  // Stored after the count and the abandoned flag, so a thread that sees null and takes the mutant
  // sees those values as well.
  owner_.store(nullptr, std::memory_order_seq_cst);
  WakeWaiters();
}

bool Mutant::TryAcquire(detail::Waiter& waiter, bool& abandoned) noexcept {
  abandoned = false;
  detail::Waiter* owner = owner_.load(std::memory_order_acquire);
  if (owner == &waiter) {
    recursion_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  if (owner != nullptr) return false;
  if (!owner_.compare_exchange_strong(owner, &waiter, std::memory_order_acq_rel)) return false;
  recursion_.store(1, std::memory_order_relaxed);
  // The exchange clears the flag, so just one acquirer is told of an abandonment.
  abandoned = abandoned_.exchange(false, std::memory_order_acq_rel);
  return true;
}

// Takes back one successful TryAcquire and restores the abandoned flag for the next taker. The
// list is not touched, because linking is left to AfterAcquire.
void Mutant::UndoAcquire(detail::Waiter&, bool abandoned) noexcept {
  const u32 recursion = recursion_.load(std::memory_order_relaxed);
  if (recursion > 1) {
    recursion_.store(recursion - 1, std::memory_order_relaxed);
    return;
  }
  recursion_.store(0, std::memory_order_relaxed);
  if (abandoned) abandoned_.store(true, std::memory_order_relaxed);
  owner_.store(nullptr, std::memory_order_release);
}

void Mutant::AfterAcquire(detail::Waiter& waiter) noexcept {
  // A count above 1 is a repeated acquisition, and the mutant was listed at the first.
  if (recursion_.load(std::memory_order_relaxed) == 1) LinkOwned(waiter);
}

void Mutant::LinkOwned(detail::Waiter& waiter) noexcept {
  std::lock_guard lock(waiter.owned_lock);
  if (listed_in_.load(std::memory_order_relaxed)) return;
  listed_in_.store(&waiter, std::memory_order_release);
  owned_prev_ = nullptr;
  owned_next_ = waiter.owned_mutants;
  if (owned_next_) owned_next_->owned_prev_ = this;
  waiter.owned_mutants = this;
}

void Mutant::UnlinkOwned() noexcept {
  detail::Waiter* waiter = listed_in_.load(std::memory_order_acquire);
  if (!waiter) return;
  std::lock_guard lock(waiter->owned_lock);
  // The owner's end may have taken it off the list meanwhile.
  if (listed_in_.load(std::memory_order_relaxed) == waiter) UnlinkOwnedLocked(*waiter);
}

void Mutant::UnlinkOwnedLocked(detail::Waiter& waiter) noexcept {
  (owned_prev_ ? owned_prev_->owned_next_ : waiter.owned_mutants) = owned_next_;
  // A mutant without a predecessor is the list head, so in that case the assignment above moves
  // the waiter's head pointer.
  if (owned_next_) owned_next_->owned_prev_ = owned_prev_;
  owned_next_ = owned_prev_ = nullptr;
  listed_in_.store(nullptr, std::memory_order_release);
}

}  // namespace kiv::platform
