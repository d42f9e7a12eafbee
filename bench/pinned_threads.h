#pragma once
// Pinning benchmark threads to processors, and the raw futex channel that ping-pong benchmarks
// measure their waits against.
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/types.h"

namespace kiv::bench {

inline void PinCurrentThread(int index) {
  const int cpus = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(index % cpus, &set);
  pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

// One futex word per direction of a ping-pong.
struct RawChannel {
  std::atomic<u32> word{0};
  void Signal() {
    word.store(1, std::memory_order_release);
    syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
  void Wait() {
    while (word.exchange(0, std::memory_order_acquire) == 0) {
      syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
    }
  }
};

}  // namespace kiv::bench
