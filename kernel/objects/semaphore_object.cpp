/*
 * Turns a guest semaphore header into a host platform semaphore and forwards releases to it. Waits
 * and releases read the current semaphore through the slot, so a re-sync can swap it while they
 * run.
 */
#include "kernel/objects/semaphore_object.h"

#include <algorithm>

#include "kernel/objects/guest_dispatcher_objects.h"

namespace kiv::kernel {
namespace {

s32 MaximumFromLimit(s32 limit) noexcept {
  if (limit < 0) return 0x7FFFFFFF;
  return limit == 0 ? 1 : limit;
}

s32 InitialFromHeader(const X_KSEMAPHORE& semaphore) noexcept {
  const u32 maximum = static_cast<u32>(MaximumFromLimit(semaphore.limit));
  // With limit 4, a signal state of -1 reads as 0xFFFFFFFF and the count starts at 4.
  return static_cast<s32>(std::min(maximum, static_cast<u32>(semaphore.header.signal_state.get())));
}

}  // namespace

SemaphoreObject::SemaphoreObject(s32 initial_count, s32 maximum_count)
    : maximum_(maximum_count), semaphore_(platform::Semaphore::Create(initial_count, maximum_count)) {}

SemaphoreObject::SemaphoreObject(const X_KSEMAPHORE& semaphore)
    : SemaphoreObject(InitialFromHeader(semaphore), MaximumFromLimit(semaphore.limit)) {}

bool SemaphoreObject::Release(s32 count, s32* previous) {
  platform::Semaphore* semaphore = semaphore_.get();
  return semaphore && semaphore->Release(count, previous);
}

void SemaphoreObject::TakeStateFrom(SemaphoreObject& fresh) {
  maximum_.store(fresh.GetMaximumCount(), std::memory_order_relaxed);
  // This leaves fresh without a semaphore, so its Release returns false from here on.
  semaphore_.Replace(fresh.semaphore_.Release());
}

}  // namespace kiv::kernel
