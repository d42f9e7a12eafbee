#pragma once
// Host threads of the module: created running or suspended, named, prioritised, pinned, alerted
// with queued host callbacks, and suspended or redirected from outside at a safe point that the
// caller decides. A thread object is a wait handle that becomes signalled when the thread ends; it
// may be destroyed on any thread, its own included, while the thread still runs.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/platform/event_state.h"
#include "base/types.h"

namespace kiv::platform {

class Thread;
namespace detail {
struct ThreadControl;
void FinishThreadSignal(Thread& thread) noexcept;
}  // namespace detail
void RegisterCurrentThreadImpl();

// Decides, inside the suspension signal handler, whether the interrupted thread may be suspended or
// redirected at `instruction_address`. Runs in signal context: it must be async-signal-safe and
// lock-free.
using SafePointPredicate = bool (*)(uintptr_t instruction_address, void* context) noexcept;

class Thread final : public detail::EventState {
 public:
  struct CreationParameters {
    size_t stack_size = 0;  // 0: the platform default (8 MiB)
    bool create_suspended = false;
    s32 initial_priority = 0;  // priority step, -2..2
  };

  // Null when the host refuses to create the thread. The body runs on the new thread; a
  // kiv::ThreadStop that leaves it ends the thread normally.
  static std::unique_ptr<Thread> Create(CreationParameters parameters, std::function<void()> body);
  // The calling thread's object, or null on a thread neither created nor registered here.
  static Thread* GetCallingThread() noexcept;

  ~Thread() override;

  // Starts a thread created suspended, or resumes one suspended at a safe point. True on success,
  // which includes a thread that was not suspended.
  bool Resume();

  // Renames the thread; the host sees at most the first 15 bytes.
  void SetName(std::string_view name);
  std::string name() const;
  // The host's id of the thread (gettid).
  u32 system_id() const noexcept;

  // Priority step -2..2 (clamped). A host refusal (raising needs privileges) is ignored and the
  // step read back is the one that was set.
  void SetPriority(s32 step);
  s32 priority() const noexcept;
  // Pins the thread to the logical processors of `mask` (bit n: the n-th processor this process
  // may use). A refusal is ignored.
  void SetAffinityMask(u64 mask);

  // Queues a host callback to the thread: its next alertable wait or sleep runs it and returns
  // kUserCallback. Callbacks queued after the thread ended are dropped.
  void QueueUserCallback(std::function<void()> callback);

  // Interrupts the thread with the suspension signal and, when `predicate` accepts the instruction
  // it was interrupted at, parks it there until Resume. False ("not possible") otherwise, or when
  // the thread does not take the signal in time.
  bool SuspendAtSafePoint(SafePointPredicate predicate, void* context);
  // Likewise, but makes the thread call `target` at that instruction, as if the interrupted code had
  // called it, with unwind information that lets `target` throw through the interrupted frames.
  bool RedirectAtSafePoint(SafePointPredicate predicate, void* context, void (*target)());

  bool has_ended() const noexcept;

 private:
  explicit Thread(std::shared_ptr<detail::ThreadControl> control);
  friend void RegisterCurrentThreadImpl();
  friend void detail::FinishThreadSignal(Thread& thread) noexcept;
  void SignalEnded() noexcept;

  std::shared_ptr<detail::ThreadControl> control_;
};

// Names the calling thread (first 15 bytes).
void SetCurrentThreadName(std::string_view name);

// A 32-bit id of the caller chosen by the module (the guest thread handle on guest threads); the
// host thread id until one is set.
u32 GetCallerThreadID() noexcept;
void SetCallerThreadID(u32 id) noexcept;
// The host's id of the calling thread (gettid).
u32 GetCallerSystemThreadID() noexcept;

// Processor time the calling thread has used.
std::chrono::nanoseconds GetCurrentThreadCPUTime() noexcept;

// For threads the module did not create: gives the calling thread a thread object (so
// Thread::GetCallingThread, callbacks and suspension work), an alternate signal stack and the
// suspension signal handler. Idempotent.
namespace detail {
void RegisterCurrentThread();
}
using detail::RegisterCurrentThread;

// Readies the calling thread for the fault handler: an alternate signal stack. Idempotent.
void PrepareThreadForCrash();

// The real-time signal that suspension and redirection use: SIGRTMIN + 5. Nothing else in the
// module uses real-time signals; glibc keeps the two below SIGRTMIN for itself.
int SuspendSignalNumber() noexcept;

}  // namespace kiv::platform
