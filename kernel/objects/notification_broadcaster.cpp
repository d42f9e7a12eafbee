/*
 * Creates listener objects in the object table and passes each broadcast on to those still alive.
 * The list holds guest body addresses, not references, so it keeps no listener alive; a broadcast
 * looks each address up again and drops the ones that no longer lead to a listener.
 */
#include "kernel/objects/notification_broadcaster.h"

#include <algorithm>
#include <mutex>

#include "base/log.h"
#include "base/status.h"
#include "kernel/log_categories.h"
#include "kernel/objects/object_table.h"

namespace kiv::kernel {
namespace {

// What the console tells the first listener of area 0 as it starts, in this order.
constexpr struct {
  u32 id, data;
} kStartupNotifications[] = {{9, 1}, {9, 0}, {10, 1}, {10, 1}, {18, 0}, {18, 0}, {19, 0}, {19, 0}};

}  // namespace

std::expected<u32, Error> NotificationBroadcaster::CreateListener(u64 area_mask, u32 highest_version) {
  const ObjectBlock block = object_table_->AllocObjectBlock(kListenerBodySize, ObjectKind::kNotifyListener, false);
  if (!block.valid) return std::unexpected(StatusError(0xC0000017));
  auto handle = object_table_->Insert(KernelObject::Make<NotifyListenerObject>(area_mask, highest_version), {{}, block});
  if (!handle) return handle;
  ObjectPin pin = object_table_->LookupByHandle(*handle);
  if (NotifyListenerObject* listener = pin ? pin->As<NotifyListenerObject>() : nullptr) {
    std::lock_guard lock(lock_);
    listeners_.push_back(pin->GetBodyAddress());
    // Ids 9, 10, 18 and 19 have zero area and version bits, so a listener with mask bit 0 accepts
    // them at any highest version. Queuing them under lock_ puts them ahead of any broadcast that
    // copies this new entry.
    if (!startup_delivered_ && (listener->GetAreaMask() & 1) != 0) {
      startup_delivered_ = true;
      for (const auto& notification : kStartupNotifications) listener->Enqueue(notification.id, notification.data);
    }
  }
  return handle;
}

void NotificationBroadcaster::BroadcastNotification(u32 id, u32 data) {
  std::vector<u32> addresses;
  {
    std::lock_guard lock(lock_);
    log::Write(g_system_log, log::kDetail, "BroadcastNotification(id={:#x}, data={}) to {} listeners", id, data,
               listeners_.size());
    addresses = listeners_;
  }
  // An address reused by a later listener can be listed twice; without this step that listener
  // would get the pair twice.
  std::sort(addresses.begin(), addresses.end());
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
  std::vector<u32> gone;
  for (u32 address : addresses) {
    ObjectPin pin = object_table_->LookupByAddress(address);
    if (NotifyListenerObject* listener = pin ? pin->As<NotifyListenerObject>() : nullptr) {
      listener->Enqueue(id, data);
    } else {
      gone.push_back(address);
    }
  }
  if (gone.empty()) return;
  std::lock_guard lock(lock_);
  for (u32 address : gone) {
    // Just one entry goes per address, because a new listener may have taken the address and added
    // its own entry since the lookup.
    auto entry = std::find(listeners_.begin(), listeners_.end(), address);
    if (entry != listeners_.end()) listeners_.erase(entry);
  }
}

void NotificationBroadcaster::ClearListeners() {
  std::lock_guard lock(lock_);
  listeners_.clear();
}

}  // namespace kiv::kernel
