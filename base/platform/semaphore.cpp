/*
 * Keeps the count in one atomic that releases and waits change without a lock; a release wakes
 * waiters only after the new count is stored.
 */
#include "base/platform/semaphore.h"

namespace kiv::platform {

std::unique_ptr<Semaphore> Semaphore::Create(s32 initial_count, s32 maximum_count) {
  if (maximum_count < 1 || initial_count < 0 || initial_count > maximum_count) return nullptr;
  return std::unique_ptr<Semaphore>(new Semaphore(initial_count, maximum_count));
}

bool Semaphore::Release(s32 count, s32* previous) noexcept {
  if (count < 1) return false;
  s32 current = count_.load(std::memory_order_relaxed);
  do {
    // Subtracting keeps the test from overflowing: with maximum 10 and count 3, a current of 8
    // exceeds 7 and is refused, while 7 passes and becomes 10.
    if (current > maximum_ - count) return false;
  } while (!count_.compare_exchange_weak(current, current + count, std::memory_order_seq_cst));
  if (previous) *previous = current;
  WakeWaiters();
  return true;
}

bool Semaphore::TryAcquire(detail::Waiter&, bool& abandoned) noexcept {
  abandoned = false;
  s32 current = count_.load(std::memory_order_acquire);
  while (current > 0) {
    if (count_.compare_exchange_weak(current, current - 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

void Semaphore::UndoAcquire(detail::Waiter&, bool) noexcept { count_.fetch_add(1, std::memory_order_release); }

}  // namespace kiv::platform
