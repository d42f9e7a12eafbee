/*
 * Pairs a locked queue with a semaphore that counts its records, so that threads wait without
 * holding the lock.
 */
#include "kernel/objects/io_completion_object.h"

#include "kernel/objects/waits.h"

namespace kiv::kernel {

IOCompletionObject::IOCompletionObject() : queued_(platform::Semaphore::Create(0, kMaximumQueued)) {}

void IOCompletionObject::Queue(const IONotification& notification) {
  std::lock_guard lock(lock_);
  queue_.push_back(notification);
  (void)queued_->Release(1, nullptr);
}

bool IOCompletionObject::Wait(s64 timeout_ticks, IONotification* out) {
  const u32 milliseconds = TimeoutFromTicks(timeout_ticks);
  if (WaitWithStopChecks(queued_.get(), milliseconds) != platform::WaitResult::kSuccess) return false;
  std::lock_guard lock(lock_);
  // Not empty here, since each count taken stands for one pushed record; a null `out` discards it.
  if (out) *out = queue_.front();
  queue_.pop_front();
  return true;
}

}  // namespace kiv::kernel
