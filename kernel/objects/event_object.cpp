/*
 * Guest event calls are passed to a host event kept in a replaceable slot. Each call loads the
 * slot once and tests that pointer, so an empty slot is skipped and a swap by TakeStateFrom cannot
 * change the event between test and use.
 */
#include "kernel/objects/event_object.h"

#include "kernel/objects/guest_dispatcher_objects.h"

namespace kiv::kernel {
namespace {

std::unique_ptr<platform::Event> MakeEvent(bool manual_reset, bool initial_state) {
  return manual_reset ? platform::Event::CreateManualResetEvent(initial_state)
                      : platform::Event::CreateAutoResetEvent(initial_state);
}

std::unique_ptr<platform::Event> MakeEventFromHeader(const X_DISPATCH_HEADER& header) {
  const bool signalled = header.signal_state != 0;
  switch (static_cast<DispatchType>(header.type)) {
    case DispatchType::kNotificationEvent: return MakeEvent(true, signalled);
    case DispatchType::kSynchronizationEvent: return MakeEvent(false, signalled);
    default: return nullptr;
  }
}

}  // namespace

EventObject::EventObject(bool manual_reset, bool initial_state)
    : manual_reset_(manual_reset), event_(MakeEvent(manual_reset, initial_state)) {}

// For any other type byte the mode reads as auto-reset while the slot stays empty.
EventObject::EventObject(const X_DISPATCH_HEADER& header)
    : manual_reset_(header.type == static_cast<u8>(DispatchType::kNotificationEvent)),
      event_(MakeEventFromHeader(header)) {}

// The answer is 1 even with an empty slot, so it does not tell whether anything was signalled.
u32 EventObject::Set() {
  if (platform::Event* event = event_.get()) event->Set();
  return 1;
}

u32 EventObject::Reset() {
  if (platform::Event* event = event_.get()) event->Reset();
  return 1;
}

u32 EventObject::Pulse() {
  if (platform::Event* event = event_.get()) event->Pulse();
  return 1;
}

// An empty slot reports state 0.
void EventObject::Query(u32* type, u32* state) const {
  if (type) *type = IsManualReset() ? 0 : 1;
  if (state) {
    platform::Event* event = event_.get();
    *state = event && event->is_signalled() ? 1 : 0;
  }
}

// The platform event itself moves over, so its signal state comes with it.
void EventObject::TakeStateFrom(EventObject& fresh) {
  manual_reset_.store(fresh.IsManualReset(), std::memory_order_relaxed);
  event_.Replace(fresh.event_.Release());
}

}  // namespace kiv::kernel
