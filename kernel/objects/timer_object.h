#pragma once
// Kernel timers (object kind 3): a platform timer that guest waits see, armed through the platform
// timer queue. Each expiry signals the timer and hands its APC or DPC to the kernel dispatcher.
#include <memory>
#include <mutex>

#include "base/platform/timer.h"
#include "base/platform/timer_queue.h"
#include "base/types.h"
#include "kernel/objects/platform_object_slot.h"

namespace kiv::kernel {

class TitleRuntime;

class KIV_EXPORT TimerObject {
 public:
  // 0 a notification (manual-reset) timer, 1 a synchronization timer; any other type builds a
  // timer with no platform object.
  explicit TimerObject(u32 type);
  // Disarms the pending expiry first (waiting for one that is running).
  ~TimerObject();
  TimerObject(const TimerObject&) = delete;
  TimerObject& operator=(const TimerObject&) = delete;

  // Arms the timer: `due_time` in 100 ns ticks (negative relative, else an absolute guest system
  // time), `period_ms` 0 for once. At each expiry the APC routine (0 = none) is queued to the
  // calling guest thread with its argument and the guest system time. 0, or 0xC0000001 when the
  // timer cannot be reset or the dispatcher has stopped. With `resume` the timer is armed all the
  // same and the result is 0x40000025 (resume not supported).
  u32 Set(TitleRuntime& runtime, s64 due_time, u32 period_ms, u32 apc_routine, u32 apc_argument, bool resume);
  // Arms the timer for a guest KTIMER at `timer_address`: each expiry sets its signal state, clears
  // its inserted byte when not periodic, and queues the guest DPC (0 = none) to the dispatcher.
  u32 SetDPC(TitleRuntime& runtime, u32 timer_address, s64 due_time, u32 period_ms, u32 dpc_address);
  // Disarms the pending expiry and cancels the platform timer: 0, or 0xC0000001 when refused.
  u32 Cancel();

  platform::Timer* GetWaitHandle() const noexcept { return timer_.get(); }

  // Re-sync: takes the fresh object's platform timer; the replaced one retires.
  void TakeStateFrom(TimerObject& fresh);

 private:
  void DisarmPendingLocked();
  u32 ArmLocked(TitleRuntime& runtime, s64 due_time, u32 scaled_period_ms, platform::TimerCallback completion);

  PlatformObjectSlot<platform::Timer> timer_;
  std::mutex arm_lock_;  // serialises arming, cancelling and disarming
  std::weak_ptr<platform::TimerQueueWaitItem> pending_;
};

}  // namespace kiv::kernel
