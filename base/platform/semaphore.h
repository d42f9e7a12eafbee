#pragma once
// Counting semaphores with a maximum: each wait takes one count; a release that would pass the
// maximum is refused and changes nothing.
#include <atomic>
#include <memory>

#include "base/platform/wait_handle.h"

namespace kiv::platform {

class Semaphore final : public WaitHandle {
 public:
  // Null when the counts make no sense (maximum below 1, initial outside 0..maximum).
  static std::unique_ptr<Semaphore> Create(s32 initial_count, s32 maximum_count);

  // Adds `count` (at least 1). `previous`, when given, receives the count before the release.
  bool Release(s32 count, s32* previous) noexcept;

  s32 maximum_count() const noexcept { return maximum_; }

 protected:
  bool TryAcquire(detail::Waiter&, bool& abandoned) noexcept override;
  void UndoAcquire(detail::Waiter&, bool) noexcept override;
  bool SignalForWait() noexcept override { return Release(1, nullptr); }

 private:
  Semaphore(s32 initial, s32 maximum) noexcept : count_(initial), maximum_(maximum) {}

  std::atomic<s32> count_;
  const s32 maximum_;
};

}  // namespace kiv::platform
