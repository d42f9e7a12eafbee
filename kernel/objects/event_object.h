#pragma once
// Kernel events (object kind 0) over the platform's manual-reset and auto-reset events.
#include <atomic>

#include "base/platform/event.h"
#include "base/types.h"
#include "kernel/objects/guest_event.h"
#include "kernel/objects/platform_object_slot.h"

namespace kiv::kernel {

struct X_DISPATCH_HEADER;

class KIV_EXPORT EventObject final : public IGuestEvent {
 public:
  EventObject(bool manual_reset, bool initial_state);
  // Type byte 0 gives a manual-reset event, 1 an auto-reset one, signalled when the signal state
  // is not 0; any other type byte gives an event with no platform object.
  explicit EventObject(const X_DISPATCH_HEADER& header);

  u32 Set() override;
  u32 Reset() override;
  // Wakes the threads waiting now and leaves the event unsignalled.
  u32 Pulse();
  // Type 0 manual reset, 1 auto reset; state 1 while signalled. Either pointer may be null. Reads
  // the state without taking it, so an auto-reset event stays signalled and no waiter is passed by.
  void Query(u32* type, u32* state) const;

  bool IsManualReset() const noexcept { return manual_reset_.load(std::memory_order_relaxed); }
  platform::Event* GetWaitHandle() const noexcept { return event_.get(); }

  // Re-sync: takes the fresh object's reset mode and platform event; the replaced event retires.
  void TakeStateFrom(EventObject& fresh);

 private:
  std::atomic<bool> manual_reset_;
  PlatformObjectSlot<platform::Event> event_;
};

}  // namespace kiv::kernel
