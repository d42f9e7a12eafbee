#include "base/platform/fence.h"

#include "base/platform/futex.h"

namespace kiv::platform {

void Fence::Signal() noexcept {
  pending_.fetch_add(1, std::memory_order_seq_cst);
  if (sleepers_.load(std::memory_order_seq_cst) != 0) detail::FutexWake(pending_, 1);
}

void Fence::Wait() noexcept {
  for (;;) {
    u32 pending = pending_.load(std::memory_order_acquire);
    while (pending != 0) {
      if (pending_.compare_exchange_weak(pending, pending - 1, std::memory_order_acq_rel)) return;
    }
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    if (pending_.load(std::memory_order_seq_cst) == 0) detail::FutexWait(pending_, 0, nullptr);
    sleepers_.fetch_sub(1, std::memory_order_relaxed);
  }
}

}  // namespace kiv::platform
