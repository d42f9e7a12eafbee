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
  // One word, so that Signal touches the fence only in its single atomic update: a waiter that
  // returns may destroy the fence at once. High 16 bits: signals not yet taken; low 16 bits:
  // threads asleep in Wait.
  static constexpr u32 kSignal = 0x10000;
  static constexpr u32 kSleepersMask = 0xFFFF;
  std::atomic<u32> state_{0};
};

}  // namespace kiv::platform
