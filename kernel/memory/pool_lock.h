#pragma once
// The lock around one guest allocator pool. Its critical sections are a few dozen nanoseconds of
// TLSF work, so it spins briefly and then yields instead of sleeping in the kernel; unlocking is a
// plain store. Uncontended, a lock and unlock cost one atomic exchange.
#include <sched.h>

#include <atomic>

namespace kiv::kernel {

class PoolLock {
 public:
  void lock() noexcept {
    while (locked_.exchange(true, std::memory_order_acquire)) {
      for (int spins = 0; locked_.load(std::memory_order_relaxed); ++spins) {
        if (spins < 64) {
          __builtin_ia32_pause();
        } else {
          sched_yield();
        }
      }
    }
  }
  void unlock() noexcept { locked_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> locked_{false};
};

}  // namespace kiv::kernel
