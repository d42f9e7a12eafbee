#pragma once
// The title runtime's deferred-work engine: the "Kernel Dispatch" thread that runs work items one at
// a time, XOVERLAPPED completion at once or on that thread, the guest DPC queue drained on a stack
// of its own at IRQL 2, the timer items it disarms when it stops, and the process-wide kernel lock.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "base/platform/ranked_mutex.h"
#include "base/platform/timer_queue.h"
#include "base/types.h"
#include "kiv/interface.h"
#include "kernel/objects/thread_registry.h"

namespace kiv::kernel {

class TitleRuntime;

// The host record of a completion. An absent extended error is the result; an absent length is 0
// for a result of 0, else 0xFFFFFFFF.
struct OverlappedResult {
  u32 result = 0;
  std::optional<u32> extended_error;
  std::optional<u32> length;
};

// Guest XOVERLAPPED words.
inline constexpr u32 kOverlappedResult = 0x00;
inline constexpr u32 kOverlappedLength = 0x04;
inline constexpr u32 kOverlappedThread = 0x08;
inline constexpr u32 kOverlappedEvent = 0x0C;
inline constexpr u32 kOverlappedRoutine = 0x10;
inline constexpr u32 kOverlappedExtendedError = 0x18;
inline constexpr u32 kOverlappedSize = 0x1C;
inline constexpr u32 kStatusPending = 997;

class IOverlappedDispatcher {
 public:
  static constexpr std::string_view kInterfaceName = "kiv::kernel::IOverlappedDispatcher";
  static constexpr u32 kInterfaceVersion = 1;

  using Action = std::move_only_function<void()>;
  using ResultAction = std::move_only_function<u32()>;
  using Completion = std::move_only_function<OverlappedResult()>;

  virtual ~IOverlappedDispatcher() = default;
  // Completes now, on the calling thread.
  virtual void CompleteOverlapped(u32 overlapped, OverlappedResult result) = 0;
  virtual void RunUnderKernelLock(Action action) = 0;
  virtual u32 RunUnderKernelLock(ResultAction action) = 0;
  // Completes on the dispatch thread: pre, a 100 ms pause, the completion, then post. Pre and post
  // may be empty.
  virtual void CompleteDeferred(u32 overlapped, Completion completion, Action pre, Action post) = 0;
  virtual void CompleteDeferred(u32 overlapped, Action action, OverlappedResult result, Action pre, Action post) = 0;
};

class IDPCQueue {
 public:
  virtual ~IDPCQueue() = default;
  // Queues the guest X_KDPC at `dpc` with its two system arguments; false when it is queued already.
  virtual bool InsertDPC(u32 dpc, u32 argument1, u32 argument2) = 0;
  // Takes the DPC off the queue; whether it was queued.
  virtual bool RemoveDPC(u32 dpc) = 0;
  // Runs the queued DPCs on the calling guest thread, unless it is inside an interrupt, already
  // draining, or another thread drains the queue.
  virtual void RunDPCs() = 0;
};

// The process-wide kernel lock: XOVERLAPPED completions and RunUnderKernelLock callers.
std::mutex& KernelLock() noexcept;

class Dispatcher final : public IOverlappedDispatcher, public IDPCQueue, public IInterface {
 public:
  using WorkItem = std::move_only_function<void()>;

  static constexpr u32 kDispatchStackSize = 0x20000;
  static constexpr u32 kDPCStackSize = 0x10000;

  explicit Dispatcher(TitleRuntime* runtime);
  ~Dispatcher() override;
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // IOverlappedDispatcher
  void CompleteOverlapped(u32 overlapped, OverlappedResult result) override;
  void RunUnderKernelLock(Action action) override;
  u32 RunUnderKernelLock(ResultAction action) override;
  void CompleteDeferred(u32 overlapped, Completion completion, Action pre, Action post) override;
  void CompleteDeferred(u32 overlapped, Action action, OverlappedResult result, Action pre, Action post) override;

  // IDPCQueue
  bool InsertDPC(u32 dpc, u32 argument1, u32 argument2) override;
  bool RemoveDPC(u32 dpc) override;
  void RunDPCs() override;

  // Starts the "Kernel Dispatch" thread once; the DPC stack is made at the first start.
  void Start();
  // Asks the dispatch thread to end without waiting for it.
  void RequestStop();
  // Disarms and refuses timer items, then ends the dispatch thread: asked, waited for, forced every
  // 5 ms until it ends (warned every `timeout_ms`). Work still queued is destroyed unrun.
  void Stop(u64 timeout_ms = 1000);
  // Queues work for the dispatch thread.
  void Post(WorkItem work);
  // Drains the DPC queue on the dispatch thread.
  void PostRunDPCs();
  bool IsDispatchThread() const noexcept;
  bool IsRunning() const noexcept { return running_.load(std::memory_order_acquire); }
  ThreadReference GetDispatchThread() const;
  // Keeps a timer item to disarm at Stop; false while stopped (the caller disarms it).
  bool AddTimerItem(std::weak_ptr<platform::TimerQueueWaitItem> item);

  // The r1 that DPC routines run with; 0 without a DPC stack.
  u32 GetDPCStackPointer() const noexcept { return dpc_stack_pointer_; }

 private:
  s32 RunDispatchThread();
  void RunDeferred(u32 overlapped, Completion& completion, Action& pre, Action& post);
  // Writes the result words and sets the event under the kernel lock.
  void WriteCompletion(u32 overlapped, u32 result, u32 extended_error, u32 length);
  void QueueCompletionAPC(u32 thread_handle, u32 routine, u32 result, u32 length, u32 overlapped);
  void DrainDPCs();
  // Takes the first queued DPC off the list; false when the list is empty.
  struct QueuedDPC {
    u32 dpc, routine, context, argument1, argument2;
  };
  bool PopDPC(QueuedDPC& out);
  u8* Guest(u32 address) const noexcept;
  // A title's record outside writable guest memory is refused with a warning.
  bool IsWritable(u32 address, u32 length, std::string_view what) const noexcept;

  TitleRuntime* runtime_;
  u32 dpc_list_head_ = 0;
  u32 dpc_stack_base_ = 0;
  u32 dpc_stack_pointer_ = 0;
  std::atomic<u8> drainer_{0};
  std::atomic<u32> queued_dpcs_{0};
  platform::RankedMutex dpc_lock_{platform::LockRank::kDpcQueue};
  platform::RankedMutex work_lock_{platform::LockRank::kLeaf};
  std::mutex wake_mutex_;
  std::condition_variable wake_;
  std::deque<WorkItem> work_;
  std::atomic<bool> running_{false};
  std::atomic<u32> dispatch_thread_{0};
  // Held from Start to Stop, so Stop waits for the thread even when its handle has gone (a cleared
  // object table) and nothing of the dispatcher is freed under it. Start and Stop run on the owner.
  ThreadReference dispatch_reference_;
  platform::RankedMutex timer_lock_{platform::LockRank::kLeaf};
  std::vector<std::weak_ptr<platform::TimerQueueWaitItem>> timer_items_;
  bool timers_stopped_ = true;
};

}  // namespace kiv::kernel
