/*
 * Arms and cancels guest timers on the platform timer queue. Set and SetDPC follow one sequence
 * under the arm lock: disarm the pending expiry, reset the platform timer, build a completion and
 * give it to ArmLocked, which queues it and registers the item with the dispatcher. The completion
 * later runs without that lock, signals the platform timer and passes the APC or DPC to the
 * dispatcher. It holds raw pointers to the timer and the runtime, so both must outlive the armed
 * item.
 */
#include "kernel/objects/timer_object.h"

#include <chrono>
#include <limits>

#include "base/clock.h"
#include "base/log.h"
#include "kernel/log_categories.h"
#include "kernel/memory/address_space.h"
#include "kernel/memory/guest_range.h"
#include "kernel/objects/dispatcher.h"
#include "kernel/objects/guest_dispatcher_objects.h"
#include "kernel/objects/kernel_thread.h"
#include "kernel/title_runtime.h"

namespace kiv::kernel {
namespace {

constexpr u32 kStatusUnsuccessful = 0xC0000001;
constexpr u32 kStatusTimerResumeIgnored = 0x40000025;

// With any other type the slot stays empty: arming then fails, while cancelling still succeeds.
std::unique_ptr<platform::Timer> MakeTimer(u32 type) {
  switch (type) {
    case 0: return platform::Timer::CreateManualResetTimer();
    case 1: return platform::Timer::CreateSynchronizationTimer();
    default: return nullptr;
  }
}

// The steady-clock time of a guest due time.
std::chrono::steady_clock::time_point ExpiryOf(s64 due_time) {
  u64 ticks;
  if (due_time < 0) {
    // Negating in unsigned arithmetic keeps the most negative value defined. A due time of
    // -10,000,000 gives 10,000,000 ticks, one second from now.
    ticks = u64{0} - static_cast<u64>(due_time);
  } else {
    const u64 now = Clock::QueryGuestSystemTime();
    // An absolute time already past expires at once; the plain unsigned difference would wrap to a
    // huge delay.
    ticks = static_cast<u64>(due_time) > now ? static_cast<u64>(due_time) - now : 0;
  }
  // Far enough for any title, and clear of the clock's overflow.
  constexpr u64 kMaxTicks = u64{100} * 365 * 24 * 3600 * 10'000'000;
  // The cap is about 3.15e16 ticks, or 3.15e18 ns, so the multiplication by 100 below stays inside
  // a signed 64-bit count.
  if (ticks > kMaxTicks) ticks = kMaxTicks;
  return std::chrono::steady_clock::now() + std::chrono::nanoseconds(static_cast<s64>(ticks) * 100);
}

void SplitGuestSystemTime(u32& low, u32& high) {
  // Both halves come from one reading, so a carry between two readings cannot tear them.
  const u64 now = Clock::QueryGuestSystemTime();
  low = static_cast<u32>(now);
  high = static_cast<u32>(now >> 32);
}

}  // namespace

TimerObject::TimerObject(u32 type) : timer_(MakeTimer(type)) {}

TimerObject::~TimerObject() {
  // The disarm has to come before the members are destroyed, because a completion still uses the
  // platform timer through a raw pointer.
  std::lock_guard lock(arm_lock_);
  DisarmPendingLocked();
}

void TimerObject::DisarmPendingLocked() {
  // Disarming can wait for a running completion while the arm lock is held, so a completion must
  // not take that lock. An item that no longer exists needs no disarming.
  if (auto item = pending_.lock()) item->Disarm();
  pending_.reset();
}

u32 TimerObject::ArmLocked(TitleRuntime& runtime, s64 due_time, u32 scaled_period_ms,
                           platform::TimerCallback completion) {
  const auto expiry = ExpiryOf(due_time);
  std::weak_ptr<platform::TimerQueueWaitItem> item =
      scaled_period_ms != 0
          ? platform::QueueTimerRecurring(std::move(completion), nullptr, expiry,
                                          std::chrono::milliseconds(scaled_period_ms))
          : platform::QueueTimerOnce(std::move(completion), nullptr, expiry);
  // Recorded before the dispatcher is asked, so that the failure path below can disarm the item
  // already queued; otherwise it would still expire after a failed call.
  pending_ = item;
  Dispatcher* dispatcher = runtime.GetState().GetDispatcher();
  if (!dispatcher || !dispatcher->AddTimerItem(item)) {
    DisarmPendingLocked();
    return kStatusUnsuccessful;
  }
  return 0;
}

u32 TimerObject::Set(TitleRuntime& runtime, s64 due_time, u32 period_ms, u32 apc_routine, u32 apc_argument,
                     bool resume) {
  std::lock_guard lock(arm_lock_);
  DisarmPendingLocked();
  platform::Timer* timer = timer_.get();
  // The earlier arming is already gone at this point, so a failure here leaves the timer disarmed.
  if (!timer || !timer->Reset()) return kStatusUnsuccessful;
  const u32 period = period_ms != 0 ? Clock::ScaleGuestDurationMillis(period_ms) : 0;
  // The arming's own routine, argument and setter travel with its completion, so an expiry that
  // runs while the timer is set again never mixes the two armings.
  const u32 setter = KernelThread::GetCurrentThreadID();
  TitleRuntime* owner = &runtime;
  auto completion = [owner, timer, setter, apc_routine, apc_argument](void*) {
    // Signalled first, so waiters are released even when there is no APC or the dispatcher has
    // stopped.
    timer->Signal();
    if (apc_routine == 0) return;
    Dispatcher* dispatcher = owner->GetState().GetDispatcher();
    u32 low, high;
    // The APC gets the time of the expiry, not the later time at which the dispatcher runs the
    // posted work.
    SplitGuestSystemTime(low, high);
    const bool posted = dispatcher && dispatcher->IsRunning();
    if (posted) {
      dispatcher->Post([owner, setter, apc_routine, apc_argument, low, high] {
        log::Write(g_system_log, log::kDetail, "Timer enqueuing APC to {:08X}({:08X}, {:08X}, {:08X})", apc_routine,
                   apc_argument, low, high);
        (void)KernelThread::EnqueueAPCByID(*owner, setter, apc_routine, apc_argument, low, high);
      });
    }
    if (!posted) {
      log::Write(g_system_log, log::kWarning, "timer completion routine {:08X} dropped, the dispatcher is stopped",
                 apc_routine);
    }
  };
  const u32 status = ArmLocked(runtime, due_time, period, std::move(completion));
  // Only a successful arming is reported this way; a failure keeps its own status.
  if (status == 0 && resume) return kStatusTimerResumeIgnored;
  return status;
}

u32 TimerObject::SetDPC(TitleRuntime& runtime, u32 timer_address, s64 due_time, u32 period_ms, u32 dpc_address) {
  std::lock_guard lock(arm_lock_);
  DisarmPendingLocked();
  platform::Timer* timer = timer_.get();
  if (!timer || !timer->Reset()) return kStatusUnsuccessful;
  const u32 period = period_ms != 0 ? Clock::ScaleGuestDurationMillis(period_ms) : 0;
  const bool periodic = period != 0;
  TitleRuntime* owner = &runtime;
  auto completion = [owner, timer, timer_address, periodic, dpc_address](void*) {
    // The title owns the KTIMER: it is written only while its bytes are still writable.
    if (GuestAddressSpace* space = owner->GetState().GetAddressSpace()) {
      if (auto ktimer = CheckGuestRange(*space, timer_address, sizeof(X_DISPATCH_HEADER), GuestAccess::kWrite)) {
        auto* header = reinterpret_cast<X_DISPATCH_HEADER*>(ktimer->data());
        header->signal_state.atomic_store(1, std::memory_order_release);
        // A periodic timer stays marked as inserted, since it will expire again.
        if (!periodic) std::atomic_ref<u8>(header->inserted).store(0, std::memory_order_release);
      }
    }
    if (dpc_address != 0) {
      if (Dispatcher* dispatcher = owner->GetState().GetDispatcher()) {
        u32 low, high;
        SplitGuestSystemTime(low, high);
        dispatcher->InsertDPC(dpc_address, low, high);
        dispatcher->PostRunDPCs();
      }
    }
    // Signalled last, so a thread this wakes finds the guest header updated and the DPC handed
    // over.
    timer->Signal();
  };
  return ArmLocked(runtime, due_time, period, std::move(completion));
}

u32 TimerObject::Cancel() {
  std::lock_guard lock(arm_lock_);
  DisarmPendingLocked();
  platform::Timer* timer = timer_.get();
  // A timer without a platform object has nothing to cancel and reports success; only a refused
  // cancel is an error.
  return timer && !timer->Cancel() ? kStatusUnsuccessful : 0;
}

// Only the platform timer moves over; each object keeps its own pending_ item.
void TimerObject::TakeStateFrom(TimerObject& fresh) { timer_.Replace(fresh.timer_.Release()); }

}  // namespace kiv::kernel
