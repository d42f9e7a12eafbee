#pragma once
// System-notification listeners (object kind 5): a queue of {id, data} pairs filtered by area and
// version, with a manual-reset event that is signalled while the queue is not empty.
#include <memory>
#include <mutex>
#include <vector>

#include "base/platform/event.h"
#include "base/types.h"

namespace kiv::kernel {

// The queue face that the other SDK modules take notifications from.
class INotifyListenerQueue {
 public:
  virtual ~INotifyListenerQueue() = default;
  // Removes the oldest pair with this id and gives its data; false when there is none.
  virtual bool DequeueByID(u32 id, u32* data) = 0;
  // Removes the oldest pair; false when the queue is empty.
  virtual bool Dequeue(u32* id, u32* data) = 0;
};

class KIV_EXPORT NotifyListenerObject final : public INotifyListenerQueue {
 public:
  // Notification ids carry their area in bits 25 to 30 and their version in bits 16 to 24.
  static constexpr u32 AreaOf(u32 id) noexcept { return (id >> 25) & 63; }
  static constexpr u32 VersionOf(u32 id) noexcept { return (id >> 16) & 0x1FF; }

  NotifyListenerObject(u64 area_mask, u32 highest_version);

  // Queues the pair when its area is in the mask and its version not above the highest accepted;
  // other pairs leave no trace.
  void Enqueue(u32 id, u32 data);
  bool DequeueByID(u32 id, u32* data) override;
  bool Dequeue(u32* id, u32* data) override;

  u64 GetAreaMask() const noexcept { return area_mask_; }
  platform::Event* GetWaitHandle() const noexcept { return event_.get(); }

 private:
  struct Pair {
    u32 id, data;
  };

  std::unique_ptr<platform::Event> event_;
  std::mutex lock_;
  std::vector<Pair> queue_;
  const u64 area_mask_;
  const u32 highest_version_;
};

}  // namespace kiv::kernel
