/*
 * Turns guest waits into host waits and host results into guest status codes. The three guest
 * entry points resolve each pinned object to a WaitTarget, and WaitWithRewaits then runs the host
 * wait between checks for stop requests and pending APCs; a wait-any that includes an object
 * without a handle is only probed. When a wait succeeds, the acquired mutants update their
 * ownership records, which can turn the result into an abandoned one. The two functions at the end
 * serve host handles and sockets with the same deadline rule, but test no APCs and keep no mutant
 * records.
 */
#include "kernel/objects/waits.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "base/clock.h"
#include "base/platform/wait.h"
#include "kernel/objects/kernel_object.h"
#include "kernel/objects/kernel_thread.h"

namespace kiv::kernel {
namespace {

using platform::WaitResult;
using SteadyClock = std::chrono::steady_clock;

// What a wait on an object waits for: its platform handle (null when it has none), and the mutant
// whose ownership bookkeeping follows a successful wait.
struct WaitTarget {
  platform::WaitHandle* handle = nullptr;
  MutantObject* mutant = nullptr;
};

WaitTarget Resolve(const ObjectPin& pin) noexcept {
  KernelObject* object = pin.get();
  switch (object->GetKind()) {
    case ObjectKind::kEvent: return {object->As<EventObject>()->GetWaitHandle()};
    case ObjectKind::kSemaphore: return {object->As<SemaphoreObject>()->GetWaitHandle()};
    case ObjectKind::kMutant: {
      MutantObject* mutant = object->As<MutantObject>();
      return {mutant->GetWaitHandle(), mutant};
    }
    case ObjectKind::kTimer: return {object->As<TimerObject>()->GetWaitHandle()};
    case ObjectKind::kFile: return {object->As<FileObject>()->GetWaitHandle()};
    case ObjectKind::kNotifyListener: return {object->As<NotifyListenerObject>()->GetWaitHandle()};
    case ObjectKind::kThread: return {object->As<ThreadRef>()->ResolveWaitHandle()};
    // A null handle means there is nothing to block on; the waits below treat such an object as
    // already signalled.
    default: return {};
  }
}

// The deadline a wait fixes before its first host wait; re-waits after an interruption get the
// time left to it.
class Deadline {
 public:
  explicit Deadline(u32 milliseconds)
      : infinite_(milliseconds == platform::kInfinite),
        deadline_(infinite_ ? SteadyClock::time_point{} : SteadyClock::now() + std::chrono::milliseconds(milliseconds)) {}

  u32 Remaining() const {
    if (infinite_) return platform::kInfinite;
    const auto left = deadline_ - SteadyClock::now();
    if (left <= SteadyClock::duration::zero()) return 0;
    // Rounded up, so that 0.4 ms left gives 1 rather than 0 and the re-wait does not end ahead of
    // the deadline.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<u32>(std::min<s64>(ms, 0xFFFFFFFE));
  }

 private:
  bool infinite_;
  SteadyClock::time_point deadline_;
};

u32 MillisecondsOf(const s64* timeout) noexcept {
  // A null pointer waits without limit, unlike a pointer to zero, which gives a span of 0 ms.
  if (!timeout) return platform::kInfinite;
  return Clock::ScaleGuestDurationMillis(TimeoutFromTicks(*timeout));
}

// The host side of every guest wait: stop check, the pending-APC test of an alertable wait, the
// first host wait, and re-waits to the deadline after interruptions that do not end the wait.
template <typename FirstWait, typename Rewait>
platform::WaitMultipleResult WaitWithRewaits(bool alertable, u32 milliseconds, FirstWait first_wait, Rewait rewait) {
  KernelThread::CheckStop();
  KernelThread::WriteKernelTime();
  // This initial value is the answer when the host wait is skipped: an alertable caller with APCs
  // already pending gets the user-APC status at once.
  platform::WaitMultipleResult result{WaitResult::kUserCallback, 0};
  if (!(alertable && KernelThread::CallerHasPendingAPCs())) {
    // Fixed once, so interruptions do not lengthen the wait: 100 ms interrupted after 30 ms goes
    // on for about 70.
    const Deadline deadline(milliseconds);
    // The host wait is always alertable, so stop requests and APC alerts wake it.
    result = first_wait(milliseconds);
    while (result.result == WaitResult::kUserCallback) {
      KernelThread::CheckStop();
      // Leaves the loop with kUserCallback still in the result, which the callers map to
      // kStatusUserAPC. A wait that is not alertable sleeps on despite the APC.
      if (alertable && KernelThread::CallerHasPendingAPCs()) break;
      result = rewait(deadline.Remaining());
    }
  }
  // A stop may have arrived while the wait was being satisfied, so it is tested once more before
  // the caller handles the result.
  KernelThread::CheckStop();
  return result;
}

u32 MapSingle(WaitResult result, const WaitTarget& target) {
  switch (result) {
    case WaitResult::kSuccess:
      // OnAcquired must run for each acquired mutant to keep its record right. When it returns
      // true, the guest sees an abandoned wait although the host wait was a plain success.
      return target.mutant && target.mutant->OnAcquired(target.handle) ? kStatusWaitAbandoned : 0;
    case WaitResult::kUserCallback: return kStatusUserAPC;
    case WaitResult::kTimeout: platform::MaybeYield(); return kStatusTimeout;
    case WaitResult::kFailed: return kStatusWaitFailed;
    default:
      // An abandoned host wait still acquires the mutant, so the record is updated here too; its
      // answer is not needed, as the status is already settled.
      if (target.mutant) (void)target.mutant->OnAcquired(target.handle);
      return kStatusWaitAbandoned;
  }
}

}  // namespace

u32 TimeoutFromTicks(s64 ticks) noexcept {
  u64 span = 0;
  if (ticks < 0) {
    span = u64{0} - static_cast<u64>(ticks);  // the most negative count included
  } else if (ticks > 0) {
    const u64 now = Clock::QueryGuestSystemTime();
    // An absolute time already reached gives 0, a poll, instead of a wrapped difference.
    span = static_cast<u64>(ticks) > now ? static_cast<u64>(ticks) - now : 0;
  }
  // Rounded up from 100 ns ticks: -15000 is 1.5 ms and gives 2, and -1 gives 1, so a short
  // relative wait does not turn into a poll.
  const u64 milliseconds = span / 10000 + (span % 10000 != 0 ? 1 : 0);
  return static_cast<u32>(std::min<u64>(milliseconds, 0xFFFFFFFE));
}

u64 DelayFromTicks(s64 ticks) noexcept {
  constexpr u64 kMaxDelay = static_cast<u64>(INT64_MAX);
  u64 delay = 0;
  if (ticks < 0) {
    // The most negative count has a magnitude of 2^63, one more than s64 holds; the clamp keeps
    // the cast and negation below defined.
    delay = std::min(u64{0} - static_cast<u64>(ticks), kMaxDelay);
  } else if (ticks > 0) {
    const u64 now = Clock::QueryGuestSystemTime();
    delay = static_cast<u64>(ticks) > now ? static_cast<u64>(ticks) - now : 0;
  }
  if (delay == 0) return 0;
  // The delay is passed to the scaling as a negative, that is relative, file time, and the result
  // is negated back to a positive count.
  const u64 scaled = u64{0} - static_cast<u64>(Clock::ScaleGuestDurationFileTime(-static_cast<s64>(delay)));
  // Ten ticks make a microsecond and a remainder rounds up: 25 scaled ticks give 3.
  const u64 microseconds = scaled / 10 + (scaled % 10 != 0 ? 1 : 0);
  // The cap equals 0xFFFFFFFE milliseconds, the same ceiling that TimeoutFromTicks uses.
  return std::min<u64>(microseconds, 4294967294000ull);
}

u32 Wait(TitleRuntime&, const ObjectPin& object, u32, u32, u32 alertable, const s64* timeout) {
  const WaitTarget target = Resolve(object);
  // Answered as success without any host wait, whatever the timeout.
  if (!target.handle) return 0;
  const auto wait = [&](u32 ms) { return platform::WaitMultipleResult{platform::Wait(target.handle, true, ms), 0}; };
  const auto result = WaitWithRewaits(alertable != 0, MillisecondsOf(timeout), wait, wait);
  return MapSingle(result.result, target);
}

u32 SignalAndWait(TitleRuntime&, const ObjectPin& signal, const ObjectPin& wait, u32, u32, u32 alertable,
                  const s64* timeout) {
  WaitTarget signal_target = Resolve(signal);
  const WaitTarget wait_target = Resolve(wait);
  if (!wait_target.handle) return 0;
  if (signal_target.mutant) {
    // A mutant is released through its record, which keeps the guest owner and the recursion count
    // right; the wait follows it.
    if (signal_target.mutant->Release(false, nullptr) != 0) return kStatusWaitFailed;
    // The null handle makes the first wait below a plain one, so the mutant is not released a
    // second time.
    signal_target.handle = nullptr;
  }
  const auto first = [&](u32 ms) {
    return platform::WaitMultipleResult{
        signal_target.handle ? platform::SignalAndWait(signal_target.handle, wait_target.handle, true, ms)
                             : platform::Wait(wait_target.handle, true, ms),
        0};
  };
  // Waits without signalling, because the first call has already signalled: repeating it after an
  // interruption could, for example, release a semaphore twice.
  const auto rewait = [&](u32 ms) {
    return platform::WaitMultipleResult{platform::Wait(wait_target.handle, true, ms), 0};
  };
  const auto result = WaitWithRewaits(alertable != 0, MillisecondsOf(timeout), first, rewait);
  return MapSingle(result.result, wait_target);
}

u32 WaitMultiple(TitleRuntime&, std::span<const ObjectPin> objects, u32 wait_type, u32, u32, u32 alertable,
                 const s64* timeout) {
  // More objects than the platform can wait on: the platform would refuse the wait.
  if (objects.size() > platform::kMaximumWaitObjects) return kStatusWaitFailed;
  const bool wait_all = wait_type == 0;
  std::array<WaitTarget, platform::kMaximumWaitObjects> targets;
  std::array<platform::WaitHandle*, platform::kMaximumWaitObjects> handles;
  size_t count = 0;
  size_t first_without_handle = objects.size();
  for (size_t i = 0; i < objects.size(); ++i) {
    targets[i] = Resolve(objects[i]);
    if (!targets[i].handle) {
      // A wait-any can stop here: this object already satisfies the wait, so later ones need no
      // look.
      if (!wait_all) {
        first_without_handle = i;
        break;
      }
      // A wait-all drops the object as already satisfied. The handles are then packed closer than
      // the targets, so a handle's position no longer names its target.
      continue;
    }
    handles[count++] = targets[i].handle;
  }
  const size_t resolved = wait_all ? objects.size() : std::min(first_without_handle + 1, objects.size());
  // Nothing is left to block on: every object lacked a handle, or the list was empty.
  if (wait_all && count == 0) return 0;

  const std::span<platform::WaitHandle* const> wait_handles(handles.data(), count);
  platform::WaitMultipleResult result;
  if (!wait_all && first_without_handle < objects.size()) {
    // An object that cannot be waited on counts as signalled: probe the ones before it.
    KernelThread::CheckStop();
    KernelThread::WriteKernelTime();
    result = {WaitResult::kSuccess, first_without_handle};
    // With three objects of which the last has no handle, the first two are polled with a zero
    // timeout: if the second is signalled the index is 1, otherwise it stays 2.
    if (count != 0) {
      const auto probe = platform::WaitMultiple(wait_handles, false, false, 0);
      if (probe.result == WaitResult::kSuccess || probe.result == WaitResult::kAbandoned) result = probe;
    }
    KernelThread::CheckStop();
  } else {
    const auto wait = [&](u32 ms) { return platform::WaitMultiple(wait_handles, wait_all, true, ms); };
    result = WaitWithRewaits(alertable != 0, MillisecondsOf(timeout), wait, wait);
  }

  // These outcomes return before the mutant bookkeeping, since nothing was acquired.
  switch (result.result) {
    case WaitResult::kUserCallback: return kStatusUserAPC;
    case WaitResult::kTimeout: platform::MaybeYield(); return kStatusTimeout;
    case WaitResult::kFailed: return kStatusWaitFailed;
    default: break;
  }
  const bool signalled = result.result == WaitResult::kSuccess;
  if (!wait_all) {
    // The host index fits the targets directly, because a wait-any never skips an entry: its loop
    // breaks at the first object without a handle.
    const WaitTarget& target = targets[result.index];
    const bool abandoned = target.mutant && target.mutant->OnAcquired(target.handle);
    // Object 2 yields status 2, or kStatusWaitAbandoned + 2 when its mutant was abandoned.
    return static_cast<u32>(result.index) + (abandoned || !signalled ? kStatusWaitAbandoned : 0);
  }
  bool abandoned = !signalled;
  // A satisfied wait-all acquires every mutant in the list, so the loop goes on after finding an
  // abandoned one. The status does not tell which it was.
  for (size_t i = 0; i < resolved; ++i) {
    if (targets[i].mutant && targets[i].mutant->OnAcquired(targets[i].handle)) abandoned = true;
  }
  return abandoned ? kStatusWaitAbandoned : 0;
}

namespace {

// Re-waits after each interruption, to the deadline fixed before the first wait.
template <typename HostWait>
platform::WaitResult RepeatUntilNotInterrupted(s64 milliseconds, HostWait host_wait) {
  // The wait-forever value is tested before the clamp, which turns any other negative count into
  // 0, a poll.
  const u32 ms = milliseconds == kWaitForever ? platform::kInfinite
                                               : static_cast<u32>(std::clamp<s64>(milliseconds, 0, 0xFFFFFFFE));
  const Deadline deadline(ms);
  WaitResult result = host_wait(ms);
  // An interruption is not reported to the caller: the loop checks for a stop and waits again, so
  // kUserCallback is never returned.
  while (result == WaitResult::kUserCallback) {
    KernelThread::CheckStop();
    result = host_wait(deadline.Remaining());
  }
  return result;
}

}  // namespace

platform::WaitResult WaitWithStopChecks(platform::WaitHandle* handle, s64 milliseconds) {
  // The wait is alertable so that a stop request can interrupt it and reach the check in the loop.
  return RepeatUntilNotInterrupted(milliseconds, [&](u32 ms) { return platform::Wait(handle, true, ms); });
}

platform::WaitResult WaitSocketsWithStopChecks(std::span<pollfd> sockets, s64 milliseconds) {
  return RepeatUntilNotInterrupted(milliseconds, [&](u32 ms) { return platform::WaitSockets(sockets, true, ms); });
}

}  // namespace kiv::kernel
