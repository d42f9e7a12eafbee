#pragma once
// The base of every waitable object of the wait engine: events, semaphores, mutants, timers and
// threads. Each object keeps its state in atomics and its waiter list under a lock of its own, so
// unrelated objects never contend; the engine-wide lock is taken only where a wait needs an atomic
// view of several objects (wait-all).
#include <atomic>
#include <mutex>

#include "base/types.h"

namespace kiv::platform {

// Result of every wait. Values are part of the platform contract: callers treat any value other
// than these five as an abandoned mutant.
enum class WaitResult : u32 {
  kSuccess = 0,       // the object (or all objects) was signalled and taken
  kUserCallback = 1,  // an alertable wait ran host callbacks queued to the thread
  kTimeout = 2,
  kAbandoned = 3,     // a mutant was taken whose owner thread ended without releasing it
  kFailed = 4,
};

// The milliseconds argument of every wait and sleep: kInfinite waits without limit, every other
// value (0xFFFFFFFE at most) is a finite time-out and 0 polls.
inline constexpr u32 kInfinite = 0xFFFFFFFF;

// The most objects one WaitMultiple may name.
inline constexpr size_t kMaximumWaitObjects = 64;

namespace detail {
struct Waiter;
struct WaitBlock;
struct Engine;
}  // namespace detail

class alignas(64) WaitHandle {
 public:
  WaitHandle(const WaitHandle&) = delete;
  WaitHandle& operator=(const WaitHandle&) = delete;
  virtual ~WaitHandle();

 protected:
  WaitHandle() = default;

  // Takes the object for `waiter` when it is available now. Lock-free, so waits on an available
  // object never take the object's lock. Sets `abandoned` when the taking reports abandonment.
  virtual bool TryAcquire(detail::Waiter& waiter, bool& abandoned) noexcept = 0;
  // Gives back what TryAcquire took, when the waiter it was taken for could not be claimed.
  // Runs with the object's lock held.
  virtual void UndoAcquire(detail::Waiter& waiter, bool abandoned) noexcept = 0;
  // Runs on the waiting thread once a wait has taken the object.
  virtual void AfterAcquire(detail::Waiter&) noexcept {}
  // The signal half of SignalAndWait, on the calling thread. False when the object refuses it.
  virtual bool SignalForWait() noexcept { return false; }

  // A word that reads 0 whenever the object is certainly not available (null when the kind has no
  // such word): lets multi-object waits skip unavailable objects without a virtual call.
  void SetAvailabilityProbe(const std::atomic<u32>* word) noexcept { probe_ = word; }

  // Hands the object to the waiters that can take it now. Call after the object became available.
  void WakeWaiters() noexcept;
  // Makes `state` hold `on` while the current waiters are served, then `off`: wakes exactly the
  // threads waiting at this moment.
  void PulseWaiters(std::atomic<u32>& state, u32 on, u32 off) noexcept;

 private:
  friend struct detail::Engine;

  const std::atomic<u32>* probe_ = nullptr;
  std::mutex lock_;
  detail::WaitBlock* head_ = nullptr;
  detail::WaitBlock* tail_ = nullptr;
  std::atomic<u32> waiter_count_{0};  // linked blocks; read without the lock by signallers
  u32 wait_all_count_ = 0;            // linked blocks of wait-all waits (under lock_)
};

}  // namespace kiv::platform
