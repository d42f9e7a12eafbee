#pragma once
// Helpers for the wait-engine tests: groups of threads blocked on one object, and polling for a
// condition with a bound.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "base/platform/wait.h"

namespace kiv::testing_support {

// Polls `condition` every millisecond for up to two seconds.
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds limit = std::chrono::milliseconds(2000));

struct WaiterGroup {
  std::atomic<int> started{0};
  std::atomic<int> woken{0};
  std::vector<std::thread> threads;

  // True once `count` threads have started waiting (and a little time has passed for them to block).
  bool AllWaiting(int count);
  void Join();
  ~WaiterGroup() { Join(); }
};

// Starts `count` threads that each wait once on `handle` for up to `milliseconds` and count a
// successful wake-up.
std::unique_ptr<WaiterGroup> StartWaiters(platform::WaitHandle& handle, int count, u32 milliseconds);

}  // namespace kiv::testing_support
