// Suspension with the console's suspend count, cooperative and forced stops, sleeps and delays.
#include <chrono>

#include "base/endian.h"
#include "base/platform/thread.h"
#include "base/platform/wait.h"
#include "base/thread_stop.h"
#include "kernel/objects/kernel_thread.h"
#include "kernel/objects/waits.h"
#include "kernel/title_runtime.h"
#include "ppc/recompiled_code.h"

namespace kiv::kernel {
namespace {

// Returned when the count already stands at 255, the most its single byte can hold.
constexpr u32 kSuspendCountExceeded = 0xC000004A;

// The platform parks a thread at most one level deep: only where the thread runs translated code.
bool InTranslatedCode(uintptr_t instruction, void*) noexcept { return ppc::IsRecompiledCode(instruction); }

// Carries the thread to ForceStop's predicate, which captures nothing and gets its state through a
// void pointer.
struct ForceStopTarget {
  KernelThread* thread;
};

// No platform sleep gets more than a steady-clock deadline can hold; longer sleeps go in pieces.
constexpr std::chrono::microseconds kLongestSleepPiece = std::chrono::hours(24 * 365);

}  // namespace

// The count lives in the guest's KTHREAD, not in a host field. Code here reads and changes it only
// with suspend_mutex_ held.
u8& KernelThread::SuspendCountByte() const noexcept { return *Guest(kthread_ + 0xBC); }

bool KernelThread::ShouldStop() const noexcept {
  // Title termination ends only guest threads; a host-body thread goes on until its own state is
  // asked to stop.
  return (state_ && state_->IsStopRequested()) || (guest_ && IsTitleTerminating());
}

void KernelThread::ThrowStop() {
  KernelThread* thread = GetCallingThread();
  // The exit code comes from the calling thread because this static function receives no
  // arguments, also when ForceStop redirects a thread into it.
  throw ThreadStop{thread ? static_cast<u32>(thread->exit_code_.load(std::memory_order_relaxed)) : 0u};
}

void KernelThread::WaitForResume(std::unique_lock<std::mutex>& lock) {
  // The caller holds suspend_mutex_, which the wait releases so that Resume can get in. A stop
  // request also ends the wait, so callers must check for a stop afterwards.
  resumed_.wait(lock, [this] {
    return !deferred_suspend_.load(std::memory_order_acquire) || (state_ && state_->IsStopRequested());
  });
}

void KernelThread::CheckStop() {
  KernelThread* thread = GetCallingThread();
  if (thread == nullptr) {
    // A host thread running guest code under a bound state alone stops on the state's byte.
    ThreadState* state = ThreadState::Get();
    if (state && state->IsStopRequested()) [[unlikely]] throw ThreadStop{0};
    return;
  }
  // A thread that is not yet running or is already finishing is exempt, so that its setup and
  // cleanup are not unwound halfway.
  if (thread->finishing_.load(std::memory_order_relaxed) || !thread->running_.load(std::memory_order_relaxed)) return;
  // A suspension that could not take effect at once does so here, on the thread itself. The stop
  // test comes after it because a stop may be what ended the wait.
  if (thread->deferred_suspend_.load(std::memory_order_relaxed)) [[unlikely]] {
    std::unique_lock lock(thread->suspend_mutex_);
    thread->WaitForResume(lock);
  }
  if (thread->ShouldStop()) [[unlikely]] ThrowStop();
}

bool KernelThread::IsStopPending() noexcept {
  KernelThread* thread = GetCallingThread();
  if (thread == nullptr) {
    ThreadState* state = ThreadState::Get();
    return state && state->IsStopRequested();
  }
  if (thread->finishing_.load(std::memory_order_relaxed) || !thread->running_.load(std::memory_order_relaxed)) {
    return false;
  }
  // Makes the same decision as CheckStop, but neither throws nor parks on a deferred suspension.
  return thread->ShouldStop();
}

u32 KernelThread::Suspend(u32* previous_count) {
  if (IsInThread(this)) {
    // This blocks until the thread is resumed. A previous count of 255 means that nothing was
    // raised and no wait took place.
    const u32 previous = SelfSuspend();
    if (previous_count) *previous_count = previous;
    return previous == 0xFF ? kSuspendCountExceeded : 0;
  }
  std::unique_lock lock(suspend_mutex_);
  const u8 previous = SuspendCountByte();
  if (previous_count) *previous_count = previous;
  if (previous == 0xFF) return kSuspendCountExceeded;
  SuspendCountByte() = previous + 1;
  // Only the step from 0 to 1 parks the thread; later calls just count. Two suspends give 1 and 2,
  // and the thread runs again after the second resume.
  if (previous == 0) {
    platform::Thread* thread = platform_thread_.get();
    if (thread == nullptr || !thread->SuspendAtSafePoint(&InTranslatedCode, nullptr)) {
      // Outside translated code the thread may hold host locks, so it is left to park itself at
      // its next CheckStop. The empty callback ends an alertable sleep so that it gets there
      // sooner.
      deferred_suspend_.store(true, std::memory_order_release);
      if (thread) thread->QueueUserCallback([] {});
    }
  }
  return 0;
}

u32 KernelThread::SelfSuspend() {
  CheckStop();
  u32 previous;
  {
    std::unique_lock lock(suspend_mutex_);
    previous = SuspendCountByte();
    if (previous == 0xFF) return previous;  // the count never passes 255
    SuspendCountByte() = static_cast<u8>(previous + 1);
    if (previous == 0) deferred_suspend_.store(true, std::memory_order_release);
    WaitForResume(lock);
  }
  // Unwinds here if a stop, not a resume, ended the wait.
  CheckStop();
  return previous;
}

u32 KernelThread::Resume(u32* previous_count) {
  std::unique_lock lock(suspend_mutex_);
  const u8 previous = SuspendCountByte();
  if (previous_count) *previous_count = previous;
  if (previous == 0) return 0;
  SuspendCountByte() = previous - 1;
  if (previous == 1) {
    // The flag tells how the thread was parked: set, it waits on the condition variable or has yet
    // to reach CheckStop; clear, the platform suspended it and must resume it.
    if (deferred_suspend_.exchange(false, std::memory_order_acq_rel)) {
      resumed_.notify_all();
    } else if (platform_thread_ && !platform_thread_->Resume()) {
      return 0xC0000001;
    }
  }
  return 0;
}

u32 KernelThread::GetSuspendCount() {
  std::lock_guard lock(suspend_mutex_);
  return SuspendCountByte();
}

void KernelThread::RequestStop(s32 exit_code) {
  // Stored before the stop is raised, because ThrowStop reads it on the target thread.
  exit_code_.store(exit_code, std::memory_order_relaxed);
  {
    std::lock_guard lock(thread_mutex_);
    early_stop_ = true;
    if (state_) state_->RequestStop();
    if (platform_thread_) platform_thread_->QueueUserCallback([] {});
  }
  { std::lock_guard lock(suspend_mutex_); }
  // Passing through suspend_mutex_ first closes a gap: a waiter that tested its condition before
  // the stop was raised is by now really waiting, so this notification cannot be lost.
  resumed_.notify_all();
}

bool KernelThread::ForceStop() {
  platform::Thread* thread;
  {
    std::lock_guard lock(thread_mutex_);
    thread = platform_thread_.get();
  }
  if (thread == nullptr) return false;
  // A suspended thread could not run the redirected stop, so its whole count is worked off first,
  // for example 3, 2, 1, 0.
  while (GetSuspendCount() != 0) {
    if (Resume(nullptr) != 0) break;
  }
  ForceStopTarget target{this};
  return thread->RedirectAtSafePoint(
      [](uintptr_t instruction, void* context) noexcept {
        KernelThread* t = static_cast<ForceStopTarget*>(context)->thread;
        // RequestStop must have come first, or the predicate refuses. It also demands translated
        // code, so that the exception does not start in the middle of host code.
        return !t->finishing_.load(std::memory_order_relaxed) && t->state_ && t->state_->IsStopRequested() &&
               ppc::IsRecompiledCode(instruction);
      },
      &target, &KernelThread::ThrowStop);
}

void KernelThread::SleepFor(s64 microseconds) {
  using namespace std::chrono;
  if (!IsInThread()) {
    if (microseconds > 0) platform::SleepFor(std::chrono::microseconds(microseconds));
    return;
  }
  // Taken before the check, so that time spent suspended inside it counts towards the sleep.
  const auto start = steady_clock::now();
  CheckStop();
  if (microseconds < 1) return;
  // A deadline the steady clock cannot hold is taken as the furthest it can.
  const auto longest = duration_cast<std::chrono::microseconds>(steady_clock::time_point::max() - start);
  // Without this cap, adding a huge duration to the start would overflow the clock.
  const auto duration = std::chrono::microseconds(std::min<s64>(microseconds, longest.count()));
  const auto deadline = start + duration;
  auto remaining = duration_cast<std::chrono::microseconds>(deadline - steady_clock::now());
  while (true) {
    // An 800-day sleep goes as 365, 365 and 70 days. A callback may end a piece early, and the
    // loop then sleeps for what is left; the lower bound covers a deadline that has already
    // passed.
    platform::AlertableSleep(std::min(std::max(remaining, std::chrono::microseconds(0)), kLongestSleepPiece));
    CheckStop();
    const auto left = deadline - steady_clock::now();
    // Less than a microsecond would truncate to a zero sleep and make the loop spin.
    if (left < nanoseconds(1000)) return;
    remaining = duration_cast<std::chrono::microseconds>(left);
  }
}

u32 KernelThread::Delay(u32, u32 alertable, s64 interval) {
  using namespace std::chrono;
  const u64 length = DelayFromTicks(interval);
  CheckStop();
  WriteKernelTime();
  if (alertable) {
    if (HasPendingAPCs()) return 0xC0;  // as every alertable wait: no block while APCs wait
    // An alert ends the delay only with APCs to deliver; a stop callback is seen by the check.
    const auto deadline_room = steady_clock::time_point::max() - steady_clock::now();
    const auto capped = std::min<u64>(length, static_cast<u64>(duration_cast<std::chrono::microseconds>(deadline_room).count()));
    const auto deadline = steady_clock::now() + std::chrono::microseconds(capped);
    while (true) {
      const auto left = duration_cast<std::chrono::microseconds>(deadline - steady_clock::now());
      const auto result = platform::AlertableSleep(std::min(std::max(left, std::chrono::microseconds(0)), kLongestSleepPiece));
      CheckStop();
      // Suspend and RequestStop send the same kind of callback, so the list is checked as well.
      // 0xC0 tells the caller that APCs wait; they are not delivered here.
      if (result == platform::WaitResult::kUserCallback && HasPendingAPCs()) return 0xC0;
      if (deadline - steady_clock::now() < nanoseconds(1000)) return 0;
    }
  }
  if (length != 0) {
    platform::MaybeYield();
    // SleepFor takes a signed value, and a larger length would turn negative and return without
    // sleeping.
    SleepFor(static_cast<s64>(std::min<u64>(length, static_cast<u64>(INT64_MAX))));
  } else if (priority_ < 0) {
    // A zero delay normally just yields, but a thread with negative priority really sleeps for 100
    // microseconds.
    platform::SleepFor(std::chrono::microseconds(100));
  } else {
    platform::MaybeYield();
  }
  CheckStop();
  return 0;
}

void KernelThread::WriteKernelTime() noexcept {
  KernelThread* thread = GetCallingThread();
  if (thread == nullptr || thread->kthread_ == 0) return;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(platform::GetCurrentThreadCPUTime());
  // Stores the calling thread's CPU time, not elapsed time. The 32-bit millisecond count wraps
  // after about 49.7 days.
  StoreBE<u32>(thread->Guest(thread->kthread_ + 0x58), static_cast<u32>(ms.count()));
}

}  // namespace kiv::kernel
