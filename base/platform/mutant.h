#pragma once
// Mutants (recursive mutexes that take part in multi-object waits): the owner thread may take one
// again any number of times and must release it as often; a release by another thread is refused.
// When the owner thread ends still owning it, the mutant is abandoned: the next thread to take it
// gets WaitResult::kAbandoned (it owns it all the same).
#include <atomic>
#include <memory>
#include <mutex>

#include "base/platform/wait_handle.h"

namespace kiv::platform {

namespace detail {
struct WaiterHolder;
}

class Mutant final : public WaitHandle {
 public:
  static std::unique_ptr<Mutant> Create(bool initial_owner);
  ~Mutant() override;

  // Releases one acquisition by the calling thread; false when it is not the owner.
  bool Release() noexcept;

  // Whether the calling thread owns the mutant, and how many times it took it.
  bool IsOwnedByCurrentThread() const noexcept;
  u32 recursion_count() const noexcept { return recursion_.load(std::memory_order_relaxed); }

 protected:
  bool TryAcquire(detail::Waiter& waiter, bool& abandoned) noexcept override;
  void UndoAcquire(detail::Waiter& waiter, bool abandoned) noexcept override;
  void AfterAcquire(detail::Waiter& waiter) noexcept override;
  bool SignalForWait() noexcept override { return Release(); }

 private:
  friend struct detail::WaiterHolder;
  Mutant() = default;

  void LinkOwned(detail::Waiter& waiter) noexcept;
  void UnlinkOwned() noexcept;
  void UnlinkOwnedLocked(detail::Waiter& waiter) noexcept;
  // Called on the owner thread as it ends, with its owned_lock held; releases it.
  void Abandon(std::unique_lock<std::mutex>& owned_lock) noexcept;
  void FreeForNextOwner(bool abandoned) noexcept;

  std::atomic<detail::Waiter*> owner_{nullptr};
  std::atomic<u32> recursion_{0};
  std::atomic<bool> abandoned_{false};

  // Held while an ending owner thread abandons the mutant, so a destruction on another thread
  // waits for the abandonment to finish with the mutant.
  std::mutex abandon_lock_;

  // Entry in the owner's list of owned mutants (changed under the owner waiter's owned_lock).
  std::atomic<detail::Waiter*> listed_in_{nullptr};
  Mutant* owned_next_ = nullptr;
  Mutant* owned_prev_ = nullptr;
};

}  // namespace kiv::platform
