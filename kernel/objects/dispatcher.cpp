/*
 * Completes guest overlapped requests, runs posted work on one dispatch thread and drains a linked
 * list of DPCs kept in guest memory. A deferred request is marked pending and posted; the dispatch
 * thread later runs its completion, writes the result, sets the event and queues the completion
 * routine as an APC. Start must run before posted items are executed, and Stop disarms the timers,
 * ends the thread and then drops what is still queued. The work queue, the wake-up, the timer list
 * and the DPC list each have their own lock, apart from the process-wide kernel lock that guards
 * completion writes.
 */
#include "kernel/objects/dispatcher.h"

#include <chrono>
#include <cstdlib>
#include <exception>

#include "base/endian.h"
#include "base/log.h"
#include "base/platform/thread.h"
#include "base/platform/wait.h"
#include "base/status.h"
#include "base/thread_stop.h"
#include "kernel/log_categories.h"
#include "kernel/memory/address_space.h"
#include "kernel/memory/guest_range.h"
#include "kernel/modules/function_dispatcher.h"
#include "kernel/objects/close_handle.h"
#include "kernel/objects/event_object.h"
#include "kernel/objects/guest_stack.h"
#include "kernel/objects/interrupts.h"
#include "kernel/objects/kernel_object.h"
#include "kernel/objects/kernel_thread.h"
#include "kernel/objects/object_table.h"
#include "kernel/objects/thread_registry.h"
#include "kernel/objects/thread_state.h"
#include "kernel/title_runtime.h"

namespace kiv::kernel {
namespace {

// X_KDPC fields.
constexpr u32 kDPCInserted = 0x02;
// The list links DPCs by the address of this field, not of the block: a DPC at 0x1000 is linked as
// 0x1004, with its next link there and its previous link at 0x1008.
constexpr u32 kDPCEntry = 0x04;
constexpr u32 kDPCRoutine = 0x0C;
constexpr u32 kDPCContext = 0x10;
constexpr u32 kDPCArgument1 = 0x14;
constexpr u32 kDPCArgument2 = 0x18;
constexpr u32 kDPCSize = 0x1C;
// Processor control region fields.
constexpr u32 kPCRIrql = 0x18;
constexpr u32 kPCRDPCActive = 0x150;
constexpr u8 kDispatchLevel = 2;

// RunDeferred passes this to SleepFor in microseconds, as 100000.
constexpr auto kDeferredPause = std::chrono::milliseconds(100);
constexpr u64 kForceStopInterval = 5;
// The idle wait wakes this often to reach a stop check.
constexpr auto kIdleSlice = std::chrono::milliseconds(50);

// Runs `undo` when the scope ends, by return or by a ThreadStop passing through.
template <typename F>
struct ScopeGuard {
  F undo;
  // Undo functions must not throw: this destructor is noexcept for the lambdas used here, and it
  // may run while a ThreadStop is unwinding.
  ~ScopeGuard() { undo(); }
};
template <typename F>
ScopeGuard(F) -> ScopeGuard<F>;

// The log is flushed by hand because abort runs no destructors or exit handlers that could do it.
[[noreturn]] void FatalWorkItem(std::string_view what) noexcept {
  log::Write(g_system_log, log::kFatal, "Dispatch thread: deferred completion threw '{}'", what);
  log::Flush();
  std::abort();
}

}  // namespace

// Guest only adds an offset and checks nothing, so methods that take a block from a caller test it
// here first and turn back on false.
bool Dispatcher::IsWritable(u32 address, u32 length, std::string_view what) const noexcept {
  if (CheckGuestRange(*runtime_->GetState().GetAddressSpace(), address, length, GuestAccess::kWrite)) return true;
  log::Write(g_system_log, log::kWarning, "{} {:08X} is not writable guest memory", what, address);
  return false;
}

// The mutex is not recursive. An action passed to RunUnderKernelLock must therefore not complete
// an overlapped itself, since WriteCompletion takes the same lock.
std::mutex& KernelLock() noexcept {
  static std::mutex lock;
  return lock;
}

Dispatcher::Dispatcher(TitleRuntime* runtime) : runtime_(runtime) {
  GuestAddressSpace* space = runtime_->GetState().GetAddressSpace();
  // The head is two words, next and previous, both pointing at the head while the list is empty,
  // so linking and unlinking need no null cases. If the allocation fails the head stays 0 and
  // InsertDPC refuses everything.
  dpc_list_head_ = space->SystemHeapAlloc(8, 32, 1);
  if (dpc_list_head_ != 0) {
    StoreBE<u32>(Guest(dpc_list_head_), dpc_list_head_);
    StoreBE<u32>(Guest(dpc_list_head_ + 4), dpc_list_head_);
  }
}

Dispatcher::~Dispatcher() {
  // The thread has to end before its DPC stack and the list head are freed. The handle is tested
  // too, because RequestStop clears the running flag without waiting or closing anything.
  if (IsRunning() || dispatch_thread_.load() != 0) Stop();
  GuestAddressSpace* space = runtime_->GetState().GetAddressSpace();
  FreeGuestStack(space, dpc_stack_base_);
  if (dpc_list_head_ != 0) space->SystemHeapFree(dpc_list_head_, nullptr);
}

u8* Dispatcher::Guest(u32 address) const noexcept {
  return runtime_->GetState().GetAddressSpace()->GetVirtualMembase() + address;
}

// ---- completion ----

void Dispatcher::WriteCompletion(u32 overlapped, u32 result, u32 extended_error, u32 length) {
  // The caller has already checked that the block is writable. The lock is held until the event is
  // set, so completions do not interleave.
  std::lock_guard lock(KernelLock());
  StoreBE<u32>(Guest(overlapped + kOverlappedExtendedError), extended_error);
  StoreBE<u32>(Guest(overlapped + kOverlappedLength), length);
  // This replaces the pending status after the error and length are in place, and the event is set
  // after all three, so a waiter it wakes finds the block filled in.
  StoreBE<u32>(Guest(overlapped + kOverlappedResult), result);
  const u32 event = LoadBE<u32>(Guest(overlapped + kOverlappedEvent));
  if (event == 0) return;
  if (ObjectTable* table = runtime_->GetState().GetObjectTable()) {
    // A handle that names nothing, or an object other than an event, is passed over; the block has
    // its result either way.
    ObjectPin object = table->LookupByHandle(event);
    if (object && object->GetKind() == ObjectKind::kEvent) object->As<EventObject>()->Set();
  }
}

void Dispatcher::QueueCompletionAPC(u32 thread_handle, u32 routine, u32 result, u32 length, u32 overlapped) {
  ThreadRegistry* registry = runtime_->GetState().GetThreadRegistry();
  // The thread is looked up only now, at delivery, so it may have ended since the request was
  // made. Then only the routine is dropped; the result has already been written.
  ThreadReference thread = registry ? registry->FindThreadByHandle(thread_handle) : ThreadReference();
  if (!thread) {
    log::Write(g_system_log, log::kWarning, "completion routine {:08X} of overlapped {:08X} dropped, its thread has gone",
               routine, overlapped);
    return;
  }
  thread->EnqueueAPC(routine, result, length, overlapped);
}

void Dispatcher::CompleteOverlapped(u32 overlapped, OverlappedResult completion) {
  const u32 result = completion.result;
  // Omitted values follow the result: result 5 alone gives extended error 5 and length 0xFFFFFFFF,
  // while result 0 alone gives 0 for both.
  const u32 extended_error = completion.extended_error.value_or(result);
  const u32 length = completion.length.value_or(result == 0 ? 0 : 0xFFFFFFFF);
  if (!IsWritable(overlapped, kOverlappedSize, "overlapped")) return;
  // A KernelThread names itself as the issuer; a sibling module's own thread has no handle, so the
  // word stays as the title left it and names the thread the routine goes to.
  const bool kernel_thread = KernelThread::GetCallingThread() != nullptr;
  if (kernel_thread) StoreBE<u32>(Guest(overlapped + kOverlappedThread), KernelThread::GetCurrentThreadHandle());
  WriteCompletion(overlapped, result, extended_error, length);
  const u32 routine = LoadBE<u32>(Guest(overlapped + kOverlappedRoutine));
  if (routine == 0) return;
  const u32 thread_handle = LoadBE<u32>(Guest(overlapped + kOverlappedThread));
  if (kernel_thread) {
    QueueCompletionAPC(thread_handle, routine, result, length, overlapped);
    return;
  }
  // Queuing an APC needs a guest thread: the dispatch thread queues it.
  if (IsRunning()) {
    Post([this, thread_handle, routine, result, length, overlapped] {
      QueueCompletionAPC(thread_handle, routine, result, length, overlapped);
    });
    return;
  }
  log::Write(g_system_log, log::kWarning,
             "completion routine {:08X} of overlapped {:08X} dropped, the dispatcher is stopped", routine, overlapped);
}

void Dispatcher::RunUnderKernelLock(Action action) {
  {
    std::lock_guard lock(KernelLock());
    action();
  }
  // The action's captures are destroyed after the lock is released, so a destructor among them may
  // take the kernel lock without deadlocking.
  action = nullptr;
}

u32 Dispatcher::RunUnderKernelLock(ResultAction action) {
  u32 result;
  {
    std::lock_guard lock(KernelLock());
    result = action();
  }
  action = nullptr;
  return result;
}

void Dispatcher::CompleteDeferred(u32 overlapped, Completion completion, Action pre, Action post) {
  log::Write(g_system_log, log::kDetail, "CompleteDeferred: queuing for overlapped {:08X}", overlapped);
  // On a refusal nothing is posted, so neither pre, the completion nor post will run.
  if (!IsWritable(overlapped, kOverlappedSize, "overlapped")) return;
  // Pending has to be stored before Post: the dispatch thread may finish the item before this
  // method returns, and a later store would overwrite the final result.
  StoreBE<u32>(Guest(overlapped + kOverlappedResult), kStatusPending);
  StoreBE<u32>(Guest(overlapped + kOverlappedThread), KernelThread::GetCurrentThreadHandle());
  Post([this, overlapped, completion = std::move(completion), pre = std::move(pre), post = std::move(post)]() mutable {
    RunDeferred(overlapped, completion, pre, post);
  });
}

void Dispatcher::CompleteDeferred(u32 overlapped, Action action, OverlappedResult result, Action pre, Action post) {
  // Wraps the action in a completion that returns the result fixed at the call; an empty action is
  // allowed and just yields that result.
  CompleteDeferred(
      overlapped,
      [action = std::move(action), result]() mutable {
        if (action) action();
        return result;
      },
      std::move(pre), std::move(post));
}

void Dispatcher::RunDeferred(u32 overlapped, Completion& completion, Action& pre, Action& post) {
  if (pre) {
    log::Write(g_system_log, log::kDetail, "Deferred overlapped {:08X}: running pre", overlapped);
    pre();
  }
  log::Write(g_system_log, log::kDetail, "Deferred overlapped {:08X}: sleeping {}ms", overlapped,
             kDeferredPause.count());
  // Stop-aware: a stop during the pause ends the dispatch thread at once.
  KernelThread::SleepFor(std::chrono::duration_cast<std::chrono::microseconds>(kDeferredPause).count());
  log::Write(g_system_log, log::kDetail, "Deferred overlapped {:08X}: running completion", overlapped);
  // The completion is called without the kernel lock, so it may use RunUnderKernelLock;
  // CompleteOverlapped takes the lock itself afterwards.
  const OverlappedResult result = completion();
  log::Write(g_system_log, log::kDetail, "Deferred overlapped {:08X}: completing with result {:08X}", overlapped,
             result.result);
  CompleteOverlapped(overlapped, result);
  if (post) {
    log::Write(g_system_log, log::kDetail, "Deferred overlapped {:08X}: running post", overlapped);
    post();
  }
}

// ---- the dispatch thread ----

void Dispatcher::Post(WorkItem work) {
  {
    // Nothing here asks whether the thread runs: an item posted before Start waits in the queue
    // until the thread picks it up or Stop drops it.
    std::lock_guard lock(work_lock_);
    if (work_.size() >= work_.max_size()) throw std::length_error("list too long");
    work_.push_back(std::move(work));
  }
  // The dispatch thread holds this mutex from its empty check until it waits, so the notification
  // cannot fall in between. The work lock is released first; code holding this mutex must not take
  // the work lock, as the dispatch thread nests them the other way round.
  std::lock_guard wake(wake_mutex_);
  wake_.notify_all();
}

void Dispatcher::PostRunDPCs() {
  Post([this] { RunDPCs(); });
}

s32 Dispatcher::RunDispatchThread() {
  // The work lock is held at the top of every turn, so the running flag and the queue are examined
  // together.
  std::unique_lock lock(work_lock_);
  for (;;) {
    if (!IsRunning()) return 0;  // items still queued stay for Stop
    if (work_.empty()) {
      {
        std::unique_lock wake(wake_mutex_);
        lock.unlock();
        // The wake mutex is taken before the work lock goes, so no wake-up is lost; the slice
        // bounds the wait for a stop request that comes from elsewhere.
        wake_.wait_for(wake, kIdleSlice);
      }
      // Both locks are free here. The inner scope gave up the wake mutex before the work lock is
      // taken again, which keeps the order of work lock first, wake mutex second.
      KernelThread::CheckStop();
      lock.lock();
      continue;
    }
    WorkItem item = std::move(work_.front());
    work_.pop_front();
    log::Write(g_system_log, log::kProgress, "Dispatch thread processing queued item ({} remaining)", work_.size());
    // Items run unlocked, so an item may post further work.
    lock.unlock();
    try {
      item();
    } catch (const ThreadStop&) {
      // A stop request unwinds the thread through this exception; without its own handler, placed
      // first, it would reach the ones below and abort the process.
      throw;
    } catch (const std::exception& error) {
      FatalWorkItem(error.what());
    } catch (...) {
      log::Write(g_system_log, log::kFatal, "Dispatch thread: deferred completion threw non-std exception");
      log::Flush();
      std::abort();
    }
    log::Write(g_system_log, log::kProgress, "Dispatch thread completed item");
    item = nullptr;  // what the item held goes before the next one runs
    lock.lock();
  }
}

void Dispatcher::Start() {
  if (IsRunning()) return;
  {
    std::lock_guard lock(timer_lock_);
    // Stop set this flag, and AddTimerItem refuses items until it is cleared.
    timers_stopped_ = false;
  }
  // The stack survives Stop and is reused by a later Start; the destructor frees it.
  if (dpc_stack_base_ == 0) {
    auto stack = AllocateGuestStack(runtime_->GetState().GetAddressSpace(), kDPCStackSize, 0, false);
    if (stack) {
      dpc_stack_base_ = stack->base;
      // Leaves 256 bytes above the starting pointer: a top of 0x10000 gives 0xFF00. If the
      // allocation failed the pointer stays 0 and RunDPCs does nothing.
      dpc_stack_pointer_ = stack->top - 256;
    } else {
      log::Write(g_system_log, log::kError, "Unable to allocate the DPC stack");
    }
  }
  // Must be set before the thread starts, since RunDispatchThread returns at once when it finds
  // the flag clear.
  running_.store(true, std::memory_order_release);
  auto thread = std::make_unique<KernelThread>(*runtime_, kDispatchStackSize, 0, [this] { return RunDispatchThread(); });
  thread->SetName("Kernel Dispatch");
  ThreadRegistry* registry = runtime_->GetState().GetThreadRegistry();
  // A missing registry is turned into an error so that it takes the same fatal path as a failed
  // start. Past that path the registry is known to be non-null.
  auto handle = registry ? registry->StartThread(std::move(thread))
                         : std::expected<u32, Error>(std::unexpected(Error(6, "no thread registry", 0xC0000002)));
  if (!handle) {
    running_.store(false, std::memory_order_release);
    dispatch_thread_.store(0);
    log::Write(g_system_log, log::kFatal, "Failed to create kernel dispatch thread (status {:#x})",
               ToXStatus(handle.error(), 0xC0000002));
    log::Flush();
    std::abort();
  }
  dispatch_thread_.store(*handle, std::memory_order_release);
  dispatch_reference_ = registry->FindThreadByHandle(*handle);
}

void Dispatcher::RequestStop() {
  if (!IsRunning()) return;
  {
    std::lock_guard lock(work_lock_);
    // Cleared under the work lock, so the dispatch thread either sees it at its next check or is
    // already on its way to the wait that the notification below ends.
    running_.store(false, std::memory_order_release);
  }
  {
    std::lock_guard wake(wake_mutex_);
    wake_.notify_all();
  }
  // The wake-up only reaches a thread waiting for work; this request also reaches one that is
  // inside an item, such as the pause in RunDeferred.
  if (ThreadReference thread = GetDispatchThread()) thread->RequestStop(0);
}

void Dispatcher::Stop(u64 timeout_ms) {
  std::vector<std::weak_ptr<platform::TimerQueueWaitItem>> items;
  {
    std::lock_guard lock(timer_lock_);
    timers_stopped_ = true;
    // The items are moved out so that Disarm runs without the timer lock. A callback being waited
    // for may call AddTimerItem, which needs that lock.
    items.swap(timer_items_);
  }
  // Disarming waits for a callback that runs now; that callback may be posting here.
  for (auto& weak : items) {
    if (auto item = weak.lock()) item->Disarm();
  }
  const u32 handle = dispatch_thread_.load(std::memory_order_acquire);
  if (handle == 0) return;
  RequestStop();
  ThreadReference thread = std::move(dispatch_reference_);
  if (!thread) thread = GetDispatchThread();
  // RequestStop does nothing when the flag was already cleared by an earlier call, so the thread
  // is asked directly as well.
  if (thread) thread->RequestStop(0);
  // Stop may be called from an item on the dispatch thread, which cannot wait for its own end.
  if (thread && KernelThread::GetCallingThread() != thread.get()) {
    u64 wait_ms = timeout_ms;
    u64 waited = 0;
    while (platform::Thread* host = thread->GetThread()) {
      const auto start = std::chrono::steady_clock::now();
      platform::WaitResult result = platform::Wait(host, false, 0);
      while (result == platform::WaitResult::kTimeout) {
        const u64 elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                  start).count();
        // Leaves once the whole wait has elapsed, so the remaining time below is at least 1: with
        // a wait of 5, elapsed 4 leaves 1 and elapsed 5 breaks.
        if (elapsed + 1 > wait_ms) break;
        const u64 remaining = wait_ms - elapsed;
        if (PumpHostUI(static_cast<u32>(std::min<u64>(remaining, 2)))) {
          result = platform::Wait(host, false, 0);
        } else {
          // The cap fits the 64-bit remainder into the 32-bit argument; a longer wait is continued
          // by the loop.
          result = platform::Wait(host, false, static_cast<u32>(std::min<u64>(remaining, 0xFFFFFFFE)));
        }
      }
      // Any outcome other than a time-out ends the waiting, a failed wait included.
      if (result != platform::WaitResult::kTimeout) break;
      // It never gives up: a warning each time-out interval, a forced stop every 5 ms.
      waited += wait_ms;
      // With a time-out of 1000 the first round warns after 1000 ms; later rounds add 5 each, so
      // the next warning comes after 200 of them.
      if (waited >= timeout_ms) {
        log::Write(g_system_log, log::kWarning, "Kernel Dispatch thread still running after {} ms", timeout_ms);
        waited = 0;
      }
      thread->ForceStop();
      wait_ms = kForceStopInterval;
    }
  }
  if (ObjectTable* table = runtime_->GetState().GetObjectTable()) CloseHandleNoThrow(g_system_log, *table, handle);
  dispatch_thread_.store(0, std::memory_order_release);
  // Declared outside the lock's scope so that the dropped items are destroyed after the work lock
  // is released; a destructor that posts would otherwise deadlock.
  std::deque<WorkItem> unrun;
  {
    std::lock_guard lock(work_lock_);
    unrun.swap(work_);
  }
}

bool Dispatcher::IsDispatchThread() const noexcept {
  const u32 handle = dispatch_thread_.load(std::memory_order_acquire);
  // A caller that is no KernelThread is ruled out before the handles are compared.
  return handle != 0 && KernelThread::GetCallingThread() != nullptr && KernelThread::GetCurrentThreadHandle() == handle;
}

ThreadReference Dispatcher::GetDispatchThread() const {
  const u32 handle = dispatch_thread_.load(std::memory_order_acquire);
  ThreadRegistry* registry = runtime_->GetState().GetThreadRegistry();
  if (handle == 0 || registry == nullptr) return {};
  return registry->FindThreadByHandle(handle);
}

bool Dispatcher::AddTimerItem(std::weak_ptr<platform::TimerQueueWaitItem> item) {
  std::lock_guard lock(timer_lock_);
  // Tested under the lock with which Stop takes the list, so an item is either in the list Stop
  // disarms or refused here.
  if (timers_stopped_) return false;
  // Expired entries are purged on each addition, which keeps the list from growing with timers
  // that are gone.
  std::erase_if(timer_items_, [](const auto& weak) { return weak.expired(); });
  timer_items_.push_back(std::move(item));
  return true;
}

// ---- the DPC queue ----

bool Dispatcher::InsertDPC(u32 dpc, u32 argument1, u32 argument2) {
  if (dpc_list_head_ == 0 || !IsWritable(dpc, kDPCSize, "DPC")) return false;
  std::lock_guard lock(dpc_lock_);
  u8& inserted = *Guest(dpc + kDPCInserted);
  // A DPC can be queued once at a time; a second insert fails and leaves the first one's arguments
  // untouched.
  if (inserted != 0) return false;
  inserted = 1;
  StoreBE<u32>(Guest(dpc + kDPCArgument1), argument1);
  StoreBE<u32>(Guest(dpc + kDPCArgument2), argument2);
  const u32 entry = dpc + kDPCEntry;
  // Appends at the tail, so DPCs run in the order they were queued. In an empty list the tail is
  // the head itself, and all four stores then link the entry and the head to each other.
  const u32 tail = LoadBE<u32>(Guest(dpc_list_head_ + 4));
  StoreBE<u32>(Guest(entry), dpc_list_head_);
  StoreBE<u32>(Guest(entry + 4), tail);
  StoreBE<u32>(Guest(tail), entry);
  StoreBE<u32>(Guest(dpc_list_head_ + 4), entry);
  queued_dpcs_.fetch_add(1, std::memory_order_release);
  return true;
}

bool Dispatcher::RemoveDPC(u32 dpc) {
  if (!IsWritable(dpc, kDPCSize, "DPC")) return false;
  std::lock_guard lock(dpc_lock_);
  u8& inserted = *Guest(dpc + kDPCInserted);
  // Also the answer for a DPC that PopDPC has already taken, whose links are no longer valid.
  if (inserted == 0) return false;
  const u32 entry = dpc + kDPCEntry;
  const u32 next = LoadBE<u32>(Guest(entry));
  const u32 previous = LoadBE<u32>(Guest(entry + 4));
  StoreBE<u32>(Guest(previous), next);
  StoreBE<u32>(Guest(next + 4), previous);
  inserted = 0;
  queued_dpcs_.fetch_sub(1, std::memory_order_release);
  return true;
}

bool Dispatcher::PopDPC(QueuedDPC& out) {
  std::lock_guard lock(dpc_lock_);
  const u32 entry = LoadBE<u32>(Guest(dpc_list_head_));
  // A head whose next link is itself means an empty list.
  if (entry == dpc_list_head_) return false;
  const u32 dpc = entry - kDPCEntry;
  const u32 next = LoadBE<u32>(Guest(entry));
  StoreBE<u32>(Guest(dpc_list_head_), next);
  StoreBE<u32>(Guest(next + 4), dpc_list_head_);
  *Guest(dpc + kDPCInserted) = 0;
  queued_dpcs_.fetch_sub(1, std::memory_order_release);
  // Copied while the lock is held: with the inserted byte cleared, the DPC may be queued again
  // with new arguments as soon as the lock is released.
  out = {dpc, LoadBE<u32>(Guest(dpc + kDPCRoutine)), LoadBE<u32>(Guest(dpc + kDPCContext)),
         LoadBE<u32>(Guest(dpc + kDPCArgument1)), LoadBE<u32>(Guest(dpc + kDPCArgument2))};
  return true;
}

void Dispatcher::RunDPCs() {
  // The count is read before any lock, so an idle queue costs a spin-lock release no mutex.
  if (queued_dpcs_.load(std::memory_order_acquire) == 0) return;
  ThreadState* state = ThreadState::Get();
  // A drain borrows the calling guest thread's registers, and r13 locates the processor control
  // region it has to change.
  if (state == nullptr || state->GetContext() == nullptr || state->GetContext()->r13 == 0) return;
  // The last test stops a DPC routine from starting a nested drain, which would reset the stack
  // pointer to the top of the stack that routine is using.
  if (dpc_stack_pointer_ == 0 || IsInInterrupt() || detail::t_draining_dpcs) return;
  // The count is read again after the flags are given back. A DPC queued after PopDPC found the
  // list empty, but before the drainer flag was cleared, would otherwise be left behind if its own
  // thread was turned away below.
  while (queued_dpcs_.load(std::memory_order_acquire) != 0) {
    u8 expected = 0;
    // One thread drains at a time because there is a single DPC stack; the others leave the queue
    // to it.
    if (!drainer_.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) return;
    // Both flags come back even when a DPC routine's thread is stopped inside it.
    ScopeGuard flags{[this] {
      detail::t_draining_dpcs = false;
      drainer_.store(0, std::memory_order_release);
    }};
    detail::t_draining_dpcs = true;
    DrainDPCs();
  }
}

void Dispatcher::DrainDPCs() {
  ThreadState* state = ThreadState::Get();
  ppc::PPCContext* context = state->GetContext();
  FunctionDispatcher* functions = runtime_->GetState().GetFunctionDispatcher();
  u8* pcr = Guest(static_cast<u32>(context->r13));
  // The control region is put back by the guard even when a ThreadStop unwinds out of a routine.
  const u8 saved_irql = pcr[kPCRIrql];
  ScopeGuard restore_pcr{[pcr, saved_irql] {
    StoreBE<u32>(pcr + kPCRDPCActive, 0);
    pcr[kPCRIrql] = saved_irql;
  }};
  pcr[kPCRIrql] = kDispatchLevel;
  StoreBE<u32>(pcr + kPCRDPCActive, 1);
  QueuedDPC dpc;
  while (PopDPC(dpc)) {
    // Without a function dispatcher the entries are still popped and dropped, which brings the
    // count to 0 and lets the loop in RunDPCs end.
    if (functions == nullptr) continue;
    const u64 saved_r1 = context->r1;
    ScopeGuard restore_r1{[context, saved_r1] { context->r1 = saved_r1; }};
    // Each routine starts at the top of the DPC stack, and the thread's own r1 returns before the
    // next one is popped.
    context->r1 = dpc_stack_pointer_;
    const u64 arguments[4] = {dpc.dpc, dpc.context, dpc.argument1, dpc.argument2};
    // No lock is held here, so the routine may insert or remove DPCs; what it inserts is picked up
    // by this same loop.
    functions->ExecuteTrap(state, dpc.routine, arguments, 4);
  }
}

}  // namespace kiv::kernel
