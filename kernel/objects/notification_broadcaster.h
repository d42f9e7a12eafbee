#pragma once
// The title's list of system-notification listeners (kiv::kernel::INotificationBroadcaster,
// version 1): it creates listeners as kernel objects and delivers every broadcast notification to
// each live one, whose own filter decides. The first listener that takes area 0 also receives the
// console's start-up notifications.
#include <expected>
#include <vector>

#include "base/platform/ranked_mutex.h"
#include "base/types.h"
#include "kiv/error.h"
#include "kiv/interface.h"

namespace kiv::kernel {

class ObjectTable;

class INotificationBroadcaster : public IInterface {
 public:
  // A new listener's handle; 0xC0000017 when its guest block cannot be allocated.
  virtual std::expected<u32, Error> CreateListener(u64 area_mask, u32 highest_version) = 0;
  virtual void BroadcastNotification(u32 id, u32 data) = 0;
};

class KIV_EXPORT NotificationBroadcaster final : public INotificationBroadcaster, public NonCopyable {
 public:
  static constexpr u32 kListenerBodySize = 48;

  explicit NotificationBroadcaster(ObjectTable* object_table) noexcept : object_table_(object_table) {}

  std::expected<u32, Error> CreateListener(u64 area_mask, u32 highest_version) override;
  void BroadcastNotification(u32 id, u32 data) override;

  // Forgets every listener; the start-up notifications are not given again.
  void ClearListeners();

 private:
  ObjectTable* object_table_;
  platform::RankedMutex lock_{platform::LockRank::kLeaf};
  std::vector<u32> listeners_;  // guest body addresses of listener objects
  bool startup_delivered_ = false;
};

}  // namespace kiv::kernel
