#pragma once
// I/O completion ports (object kind 6): a first-in first-out queue of completion records that file
// transfers and the title post, and that threads take one at a time.
#include <deque>
#include <memory>
#include <mutex>

#include "base/platform/semaphore.h"
#include "base/types.h"

namespace kiv::kernel {

struct IONotification {
  u32 completion_key;
  u32 apc_context;
  u32 status;
  u32 information;  // bytes transferred
};

class KIV_EXPORT IOCompletionObject {
 public:
  // Counts every queued record, so no waiter blocks while one is queued.
  static constexpr s32 kMaximumQueued = 0x7FFFFFFF;

  IOCompletionObject();

  void Queue(const IONotification& notification);
  // Takes the oldest record, waiting up to `timeout_ticks` (100 ns units; negative relative, else
  // an absolute guest system time) with stop checks. False when none came in time.
  bool Wait(s64 timeout_ticks, IONotification* out);

 private:
  std::mutex lock_;
  std::deque<IONotification> queue_;
  std::unique_ptr<platform::Semaphore> queued_;
};

}  // namespace kiv::kernel
