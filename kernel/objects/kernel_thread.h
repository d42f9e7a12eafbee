#pragma once
// One thread of the emulated kernel: a guest stack with its TLS area, a processor control region
// and a KTHREAD in guest memory, a ThreadState, and a host thread with a 16 MiB stack on which its
// guest code runs. Guest threads run a guest start routine through the function dispatcher;
// host-body threads run a host callable but keep the full guest side, so that they can call guest
// code. The thread registry numbers, registers and starts them.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/types.h"
#include "kernel/objects/calling_thread.h"
#include "kernel/objects/guest_stack.h"
#include "kernel/objects/thread_state.h"

namespace kiv::platform {
class Fiber;
class Thread;
}  // namespace kiv::platform

namespace kiv::kernel {

class GuestAddressSpace;
class ThreadRegistry;
class TitleRuntime;

// Guest layout offsets of the processor control region and the KTHREAD that other code reads.
inline constexpr u32 kPCRSize = 728;
inline constexpr u32 kKThreadSize = 2736;
inline constexpr u32 kTitleProcessOffset = 0x188;  // in the kernel block
inline constexpr u32 kTLSLockOffset = 0x250;       // in the kernel block

class KernelThread : public ICallingThread {
 public:
  struct CreationParams {
    u32 stack_size;
    u32 startup_routine;
    u32 start_address;
    u32 start_context;
    u32 creation_flags;
    u32 process;
  };
  using HostBody = std::move_only_function<s32()>;

  static constexpr u32 kCreateSuspended = 1;
  static constexpr u32 kHostStackSize = 16u << 20;

  KernelThread(TitleRuntime& runtime, u32 stack_size, u32 startup_routine, u32 start_address, u32 start_context,
               u32 creation_flags, bool guest, bool main, u32 process);
  KernelThread(TitleRuntime& runtime, u32 stack_size, u32 creation_flags, HostBody body);
  ~KernelThread() override;
  KernelThread(const KernelThread&) = delete;
  KernelThread& operator=(const KernelThread&) = delete;

  // ICallingThread
  u32 GetLastError() override;
  void SetLastError(u32 error) override;
  bool IsMainThread() override { return main_; }

  // Resumes the host thread unless the thread was created suspended.
  void Start();
  // Unwinds the calling thread with the code.
  [[noreturn]] static void Exit(s32 code);

  // The calling host thread's guest thread; null on any other host thread.
  static KernelThread* GetCallingThread() noexcept { return detail::t_calling_thread; }
  // Whether the caller runs a guest thread: a KernelThread, or a host thread that bound a
  // ThreadState to run guest code on that state's behalf.
  static bool IsInThread() noexcept { return GetCallingThread() != nullptr || ThreadState::Get() != nullptr; }
  static bool IsInThread(const KernelThread* thread) noexcept { return GetCallingThread() == thread; }
  // The calling guest thread's handle; 0 off a guest thread.
  static u32 GetCurrentThreadHandle() noexcept;
  // The calling guest thread's id; 0 off a guest thread.
  static u32 GetCurrentThreadID() noexcept;
  // Guest address of the calling thread's KTHREAD; 0 off a guest thread.
  static u32 GetCurrentKThreadAddress() noexcept;

  // Attributes.
  void SetName(std::string_view name);
  std::string GetName() const;
  // Fills the crash report's thread id and name of the calling host thread; no lock, no allocation.
  static bool IdentifyForCrash(u32* thread_id, char* name, size_t capacity) noexcept;
  void SetPriority(s32 priority);
  s32 GetPriority() const noexcept { return priority_; }
  s32 GetHostPriority() const;
  bool SetAffinity(u32 mask);
  void SetActiveCPU(u8 cpu);
  u8 GetActiveCPU() const;
  bool GetTLSValue(u32 slot, u32* value) const;
  bool SetTLSValue(u32 slot, u32 value);

  TitleRuntime& GetRuntime() const noexcept { return runtime_; }
  GuestAddressSpace* GetAddressSpace() const noexcept;
  u32 GetHandle() const noexcept { return handle_; }
  u32 GetThreadID() const noexcept { return thread_id_; }
  u32 GetGuestObject() const noexcept { return kthread_; }
  const CreationParams& GetCreationParams() const noexcept { return params_; }
  u32 GetPCRPtr() const noexcept { return pcr_; }
  u32 GetTLSPtr() const noexcept { return tls_pointer_; }
  const GuestStack& GetStack() const noexcept { return stack_; }
  bool IsGuestThread() const noexcept { return guest_; }
  bool IsRunning() const noexcept { return running_.load(std::memory_order_acquire); }
  platform::Fiber* GetMainFiber() const noexcept { return main_fiber_; }
  void SetMainFiber(platform::Fiber* fiber) noexcept { main_fiber_ = fiber; }
  // Turns the calling thread's converted fiber back into a plain thread: 1, or 0 with last error
  // 1281 when the thread runs no fiber it converted itself.
  u32 ConvertFiberToThread();
  platform::Thread* GetThread() const noexcept { return platform_thread_.get(); }
  ThreadState* GetThreadState() const noexcept { return state_.get(); }

  // Suspension, stop and sleep.
  u32 Suspend(u32* previous_count);
  u32 Resume(u32* previous_count);
  u32 GetSuspendCount();
  void RequestStop(s32 exit_code);
  bool ForceStop();
  static void CheckStop();
  static bool IsStopPending() noexcept;
  static void SleepFor(s64 microseconds);
  u32 Delay(u32 processor_mode, u32 alertable, s64 interval);
  static void WriteKernelTime() noexcept;

  // Asynchronous procedure calls.
  void EnqueueAPC(u32 normal_routine, u32 normal_context, u32 argument1, u32 argument2);
  // Wakes an alertable host wait of the thread, so that it sees the APCs queued to it.
  void Alert();
  void DeliverAPCs();
  bool HasPendingAPCs();
  void EnterCriticalRegion();
  void LeaveCriticalRegion();
  // Whether the calling guest thread has user APCs to deliver.
  static bool CallerHasPendingAPCs() noexcept;

  // Queues a user APC to the thread with this id when it still exists. False when it is gone.
  static bool EnqueueAPCByID(TitleRuntime& runtime, u32 thread_id, u32 routine, u32 argument1, u32 argument2,
                             u32 argument3);

 private:
  friend class ThreadRegistry;
  friend class ThreadReference;

  u32 Create();
  void HostEntry();
  s32 Execute();
  void Finish(s32 exit_code);
  void Abandon();
  void WriteExitState(u32 status);
  void FreeStack();
  void ReleaseReference();
  void ReleaseSelf();
  void InitializeGuestObject(u32 process, u8 cpu);
  void CallThreadNotifyRoutines(bool create);
  void RundownAPCs();
  u32 GetProcessAddress() const noexcept;
  bool IsTitleTerminating() const noexcept;

  u32 SelfSuspend();
  bool ShouldStop() const noexcept;
  [[noreturn]] static void ThrowStop();
  void WaitForResume(std::unique_lock<std::mutex>& lock);

  // Guest memory of this thread, big-endian.
  u8* Guest(u32 address) const noexcept;
  u8& SuspendCountByte() const noexcept;

  std::atomic<u32> references_{0};
  CreationParams params_;
  u32 thread_id_ = 0;
  u32 scratch_ = 0;
  u32 tls_pointer_ = 0;
  u32 tls_slot_base_ = 0;
  u32 tls_slot_count_ = 0;
  GuestStack stack_{};
  bool guest_;
  bool main_;
  std::atomic<bool> running_{false};
  std::atomic<bool> finishing_{false};
  std::atomic<s32> exit_code_{0};
  mutable std::mutex thread_mutex_;
  bool early_stop_ = false;
  mutable std::mutex name_mutex_;
  std::string name_;
  // The first 63 characters of the name, read by the fault handler without a lock.
  char crash_name_[64] = {};
  std::atomic<u8> crash_name_length_{0};
  std::unique_ptr<ThreadState> state_;
  s32 priority_ = 0;
  std::mutex suspend_mutex_;
  std::condition_variable resumed_;
  std::atomic<bool> deferred_suspend_{false};
  std::unique_ptr<platform::Thread> platform_thread_;
  platform::Fiber* main_fiber_ = nullptr;
  TitleRuntime& runtime_;
  ThreadRegistry* registry_ = nullptr;
  u32 handle_ = 0;
  u32 pcr_ = 0;
  u32 kthread_ = 0;
  HostBody host_body_;
  std::atomic<bool> released_once_{false};
  bool abandoned_ = false;
  bool finished_ = false;
  bool object_released_ = false;
};

// Test seams for host threads that bind a ThreadState without a KernelThread.
namespace testing {
// Makes CallerHasPendingAPCs answer `pending` on a calling host thread that runs no KernelThread.
void SetCallerHasPendingAPCs(bool pending) noexcept;
// Receives the APCs queued through EnqueueAPCByID to an id no thread registry knows.
using APCSink = std::function<bool(u32 thread_id, u32 routine, u32 argument1, u32 argument2, u32 argument3)>;
void SetAPCSink(APCSink sink);
}  // namespace testing

}  // namespace kiv::kernel
