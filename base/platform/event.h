#pragma once
// Events: manual reset (stays signalled for every waiter until reset) and auto reset (each signal
// releases one waiter).
#include <memory>

#include "base/platform/event_state.h"

namespace kiv::platform {

class Event final : public detail::EventState {
 public:
  static std::unique_ptr<Event> CreateManualResetEvent(bool initial_state);
  static std::unique_ptr<Event> CreateAutoResetEvent(bool initial_state);

  void Set() noexcept { SetState(); }
  void Reset() noexcept { ResetState(); }
  // Wakes the threads waiting now (one of them for an auto-reset event) and leaves the event
  // unsignalled.
  void Pulse() noexcept { PulseState(); }

 protected:
  bool SignalForWait() noexcept override {
    Set();
    return true;
  }

 private:
  using EventState::EventState;
};

}  // namespace kiv::platform
