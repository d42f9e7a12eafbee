/*
 * Filters notifications into a queue and sets or resets the event under the same lock as the queue
 * change, so a waiter's signal agrees with whether pairs remain.
 */
#include "kernel/objects/notify_listener_object.h"

#include <algorithm>

namespace kiv::kernel {

NotifyListenerObject::NotifyListenerObject(u64 area_mask, u32 highest_version)
    : event_(platform::Event::CreateManualResetEvent(false)), area_mask_(area_mask), highest_version_(highest_version) {}

void NotifyListenerObject::Enqueue(u32 id, u32 data) {
  // Id 0x02010003 has area 1 and version 1, so it needs mask bit 1 and a highest version of at
  // least 1. AreaOf stays below 64, which keeps the shift valid.
  if (((area_mask_ >> AreaOf(id)) & 1) == 0 || VersionOf(id) > highest_version_) return;
  std::lock_guard lock(lock_);
  queue_.push_back({id, data});
  event_->Set();
}

bool NotifyListenerObject::DequeueByID(u32 id, u32* data) {
  std::lock_guard lock(lock_);
  auto it = std::find_if(queue_.begin(), queue_.end(), [id](const Pair& pair) { return pair.id == id; });
  if (it == queue_.end()) return false;
  if (data) *data = it->data;
  queue_.erase(it);
  if (queue_.empty()) event_->Reset();
  return true;
}

bool NotifyListenerObject::Dequeue(u32* id, u32* data) {
  std::lock_guard lock(lock_);
  if (queue_.empty()) return false;
  if (id) *id = queue_.front().id;
  if (data) *data = queue_.front().data;
  queue_.erase(queue_.begin());
  if (queue_.empty()) event_->Reset();
  return true;
}

}  // namespace kiv::kernel
