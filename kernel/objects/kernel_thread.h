#pragma once
// What kernel objects and waits ask of the calling guest thread. Until guest threads are built
// (KernelThread with its APC queue, the thread registry), these calls answer from the ThreadState
// bound to the calling host thread: a host thread with a bound state is a guest thread, its handle
// is the module's caller id (platform::GetCallerThreadID), and its stop is the state's stop byte.
// The guest-threads work replaces this file with the real KernelThread.
#include <functional>

#include "base/types.h"

namespace kiv::kernel {

class ThreadState;
class TitleRuntime;

class KernelThread {
 public:
  // Until the full guest thread exists, a KernelThread is the guest side of a ThreadState.
  explicit KernelThread(ThreadState* state) noexcept : state_(state) {}
  KernelThread(const KernelThread&) = delete;
  KernelThread& operator=(const KernelThread&) = delete;

  // The guest thread the calling host thread runs; null on any other host thread.
  static KernelThread* GetCallingThread() noexcept;
  // Makes this the calling host thread's guest thread (null: none).
  static void SetCallingThread(KernelThread* thread) noexcept;

  ThreadState* GetThreadState() const noexcept { return state_; }
  // The processor the thread runs on: stored in the processor control region (byte 0x10C).
  void SetActiveCPU(u32 cpu) noexcept;
  u32 GetActiveCPU() const noexcept;

  // Whether the caller runs a guest thread.
  static bool IsInThread() noexcept;
  // The calling guest thread's handle; 0 off a guest thread.
  static u32 GetCurrentThreadHandle() noexcept;
  // The calling guest thread's id; 0 off a guest thread.
  static u32 GetCurrentThreadID() noexcept;
  // Guest address of the calling thread's KTHREAD (the word at +0x100 of its processor control
  // region); 0 off a guest thread or when it has none.
  static u32 GetCurrentKThreadAddress() noexcept;
  // A safe point: throws kiv::ThreadStop (exit code 0) when the calling thread is to stop.
  static void CheckStop();
  // Whether the calling thread is to stop; false off a guest thread.
  static bool IsStopPending() noexcept;
  // Accounts the caller's processor time before a wait (nothing to account yet).
  static void WriteKernelTime() noexcept {}
  // Whether user APCs are queued to the calling thread.
  static bool HasPendingAPCs() noexcept;

  // Queues a user APC {routine, arguments} to the thread with this id when it still exists (the
  // thread registry's FindThreadByID followed by EnqueueAPC). False when the thread is gone.
  static bool EnqueueAPCByID(TitleRuntime& runtime, u32 thread_id, u32 routine, u32 argument1, u32 argument2,
                             u32 argument3);

 private:
  ThreadState* state_;
  u32 active_cpu_ = 0;
};

// Test seams of the stand-in, until threads have APC queues of their own.
namespace testing {
// Makes HasPendingAPCs answer `pending` on the calling thread.
void SetCallerHasPendingAPCs(bool pending) noexcept;
// Receives every APC queued through EnqueueAPCByID (false: no such thread); null drops them.
using APCSink = std::function<bool(u32 thread_id, u32 routine, u32 argument1, u32 argument2, u32 argument3)>;
void SetAPCSink(APCSink sink);
}  // namespace testing

}  // namespace kiv::kernel
