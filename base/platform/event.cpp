/*
 * Builds events and timers for their static factories, where the first constructor argument is
 * true for the manual-reset kinds.
 */
#include "base/platform/event.h"

#include "base/platform/timer.h"

namespace kiv::platform {

std::unique_ptr<Event> Event::CreateManualResetEvent(bool initial_state) {
  // The constructor is not public, so make_unique could not call it.
  return std::unique_ptr<Event>(new Event(true, initial_state));
}

std::unique_ptr<Event> Event::CreateAutoResetEvent(bool initial_state) {
  return std::unique_ptr<Event>(new Event(false, initial_state));
}

std::unique_ptr<Timer> Timer::CreateManualResetTimer() { return std::unique_ptr<Timer>(new Timer(true, false)); }

std::unique_ptr<Timer> Timer::CreateSynchronizationTimer() {
  return std::unique_ptr<Timer>(new Timer(false, false));
}

}  // namespace kiv::platform
