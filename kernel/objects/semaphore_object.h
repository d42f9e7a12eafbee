#pragma once
// Kernel semaphores (object kind 1) over the platform semaphore.
#include <atomic>

#include "base/platform/semaphore.h"
#include "base/types.h"
#include "kernel/objects/platform_object_slot.h"

namespace kiv::kernel {

struct X_KSEMAPHORE;

class KIV_EXPORT SemaphoreObject {
 public:
  SemaphoreObject(s32 initial_count, s32 maximum_count);
  // Maximum: the limit, 0x7FFFFFFF when negative and 1 when 0; initial: the smaller of the maximum
  // and the signal state, compared as unsigned (a negative count gives the maximum).
  explicit SemaphoreObject(const X_KSEMAPHORE& semaphore);

  // Adds `count`; `previous`, when given, receives the count before. False when the platform
  // refuses (a release beyond the maximum), which changes nothing.
  bool Release(s32 count, s32* previous);

  s32 GetMaximumCount() const noexcept { return maximum_.load(std::memory_order_relaxed); }
  platform::Semaphore* GetWaitHandle() const noexcept { return semaphore_.get(); }

  // Re-sync: takes the fresh object's maximum and platform semaphore; the replaced one retires.
  void TakeStateFrom(SemaphoreObject& fresh);

 private:
  std::atomic<s32> maximum_;
  PlatformObjectSlot<platform::Semaphore> semaphore_;
};

}  // namespace kiv::kernel
