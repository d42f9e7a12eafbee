#pragma once
// Helpers for the wait-engine tests: groups of threads blocked on one object, and polling for a
// condition with a bound.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "base/platform/thread.h"
#include "base/platform/wait.h"

namespace kiv::test {

// Polls `condition` every millisecond for up to `limit`.
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

// Whether the host thread is asleep in the kernel (state S in /proc).
bool IsAsleep(u32 system_thread_id);

struct WaiterGroup {
  std::atomic<int> started{0};
  std::atomic<int> woken{0};
  std::vector<std::unique_ptr<platform::Thread>> threads;

  // True once `count` threads have started waiting and are asleep in their wait.
  bool AllWaiting(int count);
  void Join();
  ~WaiterGroup() { Join(); }
};

// Starts `count` threads that each wait once on `handle` for up to `milliseconds` and count a
// successful wake-up.
std::unique_ptr<WaiterGroup> StartWaiters(platform::WaitHandle& handle, int count, u32 milliseconds);

}  // namespace kiv::test
