#pragma once
// A one-to-one hand-off: each Signal releases exactly one Wait, whether the waiter is already
// waiting or comes later (signals are counted, never lost).
#include <atomic>

#include "base/types.h"

namespace kiv::platform {

class Fence {
 public:
  void Signal() noexcept;
  void Wait() noexcept;

 private:
  std::atomic<u32> pending_{0};
  std::atomic<u32> sleepers_{0};
};

}  // namespace kiv::platform
