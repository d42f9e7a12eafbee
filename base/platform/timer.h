#pragma once
// Waitable timers. Timers are armed through the timer queue (timer_queue.h), whose callbacks
// signal them; this object is only the signal state a guest wait sees: a manual-reset timer stays
// signalled for every waiter, a synchronization timer releases one waiter per signal.
#include <memory>

#include "base/platform/event_state.h"

namespace kiv::platform {

class Timer final : public detail::EventState {
 public:
  static std::unique_ptr<Timer> CreateManualResetTimer();
  static std::unique_ptr<Timer> CreateSynchronizationTimer();

  // Back to not signalled. Never refused; the result is part of the platform contract.
  bool Reset() noexcept {
    ResetState();
    return true;
  }
  // Signals the timer now, as an expiry does.
  void Signal() noexcept { SetState(); }
  // Stops the timer. The timer queue owns arming, so nothing is pending here and the signal
  // state is kept, as a cancelled console timer keeps it.
  bool Cancel() noexcept { return true; }

 private:
  using EventState::EventState;
};

}  // namespace kiv::platform
