#include "base/platform/fence.h"

#include "base/platform/futex.h"

namespace kiv::platform {

void Fence::Signal() noexcept {
  const u32 previous = state_.fetch_add(kSignal, std::memory_order_acq_rel);
  // Past the update only the futex call uses the address; a wake aimed at a fence that was just
  // destroyed is harmless.
  if (previous & kSleepersMask) detail::FutexWake(state_, 1);
}

void Fence::Wait() noexcept {
  u32 state = state_.load(std::memory_order_acquire);
  for (;;) {
    if (state >= kSignal) {
      if (state_.compare_exchange_weak(state, state - kSignal, std::memory_order_acq_rel)) return;
      continue;
    }
    if (!state_.compare_exchange_weak(state, state + 1, std::memory_order_acq_rel)) continue;
    detail::FutexWait(state_, state + 1, nullptr);
    state = state_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  }
}

}  // namespace kiv::platform
