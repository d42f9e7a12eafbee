#pragma once
// The signal state shared by events, timers and threads: a word that is 1 while signalled, taken
// by each waiter (auto reset) or left set for all of them (manual reset).
#include <atomic>

#include "base/platform/wait_handle.h"

namespace kiv::platform::detail {

class EventState : public WaitHandle {
 public:
  bool is_manual_reset() const noexcept { return manual_reset_; }
  // The signal state as it stands, read without taking anything (an auto-reset event stays set).
  bool is_signalled() const noexcept { return signalled_.load(std::memory_order_acquire) != 0; }

 protected:
  EventState(bool manual_reset, bool initial_state) noexcept
      : manual_reset_(manual_reset), signalled_(initial_state ? 1u : 0u) {
    SetAvailabilityProbe(&signalled_);
  }

  void SetState() noexcept {
    signalled_.store(1, std::memory_order_seq_cst);
    WakeWaiters();
  }
  void ResetState() noexcept { signalled_.store(0, std::memory_order_release); }
  void PulseState() noexcept { PulseWaiters(signalled_, 1, 0); }

  bool TryAcquire(Waiter&, bool& abandoned) noexcept override {
    abandoned = false;
    if (signalled_.load(std::memory_order_acquire) == 0) return false;
    if (manual_reset_) return true;
    u32 expected = 1;
    return signalled_.compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
  }
  void UndoAcquire(Waiter&, bool) noexcept override {
    if (!manual_reset_) signalled_.store(1, std::memory_order_release);
  }

 private:
  const bool manual_reset_;
  std::atomic<u32> signalled_;
};

}  // namespace kiv::platform::detail
