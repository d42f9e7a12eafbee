// Asynchronous procedure calls: queuing from the kernel, delivery of user APCs on the thread
// itself, rundown at thread end, and the critical region that holds delivery back.
#include <cstdlib>
#include <mutex>

#include "base/endian.h"
#include "base/log.h"
#include "base/platform/thread.h"
#include "kernel/log_categories.h"
#include "kernel/memory/address_space.h"
#include "kernel/modules/function_dispatcher.h"
#include "kernel/objects/kernel_thread.h"
#include "kernel/objects/thread_registry.h"
#include "kernel/title_runtime.h"
#include "kernel/xboxkrnl/spin_locks_and_apcs.h"

namespace kiv::kernel {
namespace {

// The value serves twice: as the mode given to KeInitializeApc and as the index of the user list
// among the 8-byte list heads, so the user head lies at kKThreadAPCListHeads + 8.
constexpr u32 kUserMode = 1;
constexpr u32 kCriticalRegion = 0xB0;  // signed, host byte order

thread_local bool t_has_pending_apcs = false;
std::mutex g_apc_sink_lock;
testing::APCSink g_apc_sink;

// The first record of a list, unlinked, or 0 when the list is empty.
u32 TakeFirst(u8* membase, u32 head) {
  // Links are big-endian guest addresses, forward at +0 and back at +4, and an empty list's head
  // points to itself. The caller must hold the thread's APC lock.
  const u32 entry = LoadBE<u32>(membase + head);
  if (entry == head) return 0;
  const u32 next = LoadBE<u32>(membase + entry);
  StoreBE<u32>(membase + head, next);
  // With H -> A -> B, taking A leaves H.next = B and B.back = H. When A is the last entry, next is
  // H itself, so both writes land in the head and leave it self-linked, which is the empty state.
  StoreBE<u32>(membase + next + 4, head);
  return entry - 8;  // the list entry is at +8 of the record
}

// Zero lets user APCs through, and any other value holds them back. The reference points straight
// into guest memory.
s32& CriticalRegionCounter(u8* kthread) { return *reinterpret_cast<s32*>(kthread + kCriticalRegion); }

}  // namespace

// Builds a record in the guest system heap and hands it to this thread's user list. Once queued,
// the record belongs to the runtime: DeliverAPCs or RundownAPCs frees it.
void KernelThread::EnqueueAPC(u32 normal_routine, u32 normal_context, u32 argument1, u32 argument2) {
  GuestAddressSpace& space = *GetAddressSpace();
  const u32 record = space.SystemHeapAlloc(sizeof(XAPC), 32, 1);
  if (record == 0) {
    log::Write(g_system_log, log::kWarning, "EnqueueAPC: allocation failed (thid={}, normal={:08X})", thread_id_,
               normal_routine);
    return;
  }
  auto* apc = reinterpret_cast<XAPC*>(Guest(record));
  // The two runtime routine values are markers, not guest code to call. Delivery and rundown
  // compare against them to recognise records that they must free themselves.
  xboxkrnl::KeInitializeApc(apc, kthread_, kRuntimeAPCKernelRoutine, kRuntimeAPCRundownRoutine, normal_routine, kUserMode,
                            normal_context);
  // The insertion runs with the context of the caller, which may be another thread than the
  // target, so a host thread must have bound a ThreadState before it queues anything.
  ThreadState* caller = ThreadState::Get();
  if (caller == nullptr) {
    log::Write(g_system_log, log::kFatal, "EnqueueAPC called on a host thread with no bound thread state");
    log::Flush();
    std::abort();
  }
  if (xboxkrnl::KeInsertQueueApc(space, apc, argument1, argument2, 0, caller->GetContext()) == 1) {
    // The wake comes after the insertion, so that a wait it ends finds the record already in the
    // list.
    Alert();
    return;
  }
  // A rejected record is in no list, so nobody else would free it.
  space.SystemHeapFree(record, nullptr);
  log::Write(g_system_log, log::kError,
             "EnqueueAPC: queue rejected (thid={}, normal={:08X}, ctx={:08X}, arg1={:08X}, arg2={:08X})", thread_id_,
             normal_routine, normal_context, argument1, argument2);
}

void KernelThread::Alert() {
  std::lock_guard lock(thread_mutex_);
  // The callback is empty because its arrival alone ends an alertable wait. The woken code then
  // looks at the APC list itself.
  if (platform_thread_) platform_thread_->QueueUserCallback([] {});
}

bool KernelThread::HasPendingAPCs() {
  GuestAddressSpace& space = *GetAddressSpace();
  u8* k = Guest(kthread_);
  auto* lock = reinterpret_cast<X_KSPINLOCK*>(k + kKThreadAPCLock);
  ppc::PPCContext* context = state_->GetContext();
  const u32 irql = xboxkrnl::KeKfAcquireSpinLock(space, context, lock, true);
  const u32 head = kthread_ + kKThreadAPCListHeads + 8 * kUserMode;
  // Inside a critical region the answer is false even with records queued, in step with
  // DeliverAPCs, which would hand out nothing. Otherwise an alertable wait would end for APCs that
  // cannot run yet.
  const bool pending = LoadBE<u32>(k + kKThreadAPCListHeads + 8 * kUserMode) != head && CriticalRegionCounter(k) == 0;
  xboxkrnl::KeKfReleaseSpinLock(space, context, lock, irql, true);
  return pending;
}

bool KernelThread::CallerHasPendingAPCs() noexcept {
  KernelThread* thread = GetCallingThread();
  if (thread == nullptr) return t_has_pending_apcs;
  try {
    return thread->HasPendingAPCs();
  } catch (...) {  // a stop while taking the lock: the caller's next check unwinds
    return false;
  }
}

// The counter goes down on entry and up on exit, so two nested entries take it 0, -1, -2 and only
// the second leave makes it 0 again. Leaving delivers nothing by itself; records queued meanwhile
// wait for the next DeliverAPCs.
void KernelThread::EnterCriticalRegion() { --CriticalRegionCounter(Guest(kthread_)); }
void KernelThread::LeaveCriticalRegion() { ++CriticalRegionCounter(Guest(kthread_)); }

void KernelThread::DeliverAPCs() {
  GuestAddressSpace& space = *GetAddressSpace();
  FunctionDispatcher* dispatcher = runtime_.GetState().GetFunctionDispatcher();
  u8* const membase = space.GetVirtualMembase();
  u8* k = Guest(kthread_);
  auto* lock = reinterpret_cast<X_KSPINLOCK*>(k + kKThreadAPCLock);
  ppc::PPCContext* context = state_->GetContext();
  const u32 head = kthread_ + kKThreadAPCListHeads + 8 * kUserMode;
  u32 irql = xboxkrnl::KeKfAcquireSpinLock(space, context, lock, true);
  // The counter is read again for each record, because a routine that just ran may have entered a
  // critical region. The remaining records then stay queued.
  while (CriticalRegionCounter(k) == 0) {
    const u32 record = TakeFirst(membase, head);
    if (record == 0) break;
    auto* apc = reinterpret_cast<XAPC*>(membase + record);
    apc->inserted = 0;
    // The lock is dropped before any routine runs, since a routine may queue APCs or check for
    // them and so need the same lock.
    xboxkrnl::KeKfReleaseSpinLock(space, context, lock, irql, true);

    u8* scratch = Guest(scratch_);
    // The copy outlives the record, which is freed just below when the runtime owns it. It sits in
    // guest memory because a kernel routine receives the guest addresses of these four words.
    std::memcpy(scratch, &apc->normal_routine, 16);  // routine, context, both arguments, as stored
    const u32 kernel_routine = apc->kernel_routine;
    if (kernel_routine == kRuntimeAPCKernelRoutine) {
      space.SystemHeapFree(record, nullptr);
    } else if (dispatcher && dispatcher->GetFunction(kernel_routine)) {
      const u64 arguments[] = {record, scratch_, scratch_ + 4, scratch_ + 8, scratch_ + 12};
      dispatcher->ExecuteTrap(state_.get(), kernel_routine, arguments, 5);
    } else {
      log::Write(g_system_log, log::kError, "DeliverAPCs: kernel_routine {:08X} not found", kernel_routine);
    }
    // Reading back after the kernel routine picks up its changes; a routine word set to 0 cancels
    // the normal call. The values move to locals before that call, so a nested delivery may reuse
    // the scratch area.
    const u32 normal_routine = LoadBE<u32>(scratch), normal_context = LoadBE<u32>(scratch + 4);
    const u32 argument1 = LoadBE<u32>(scratch + 8), argument2 = LoadBE<u32>(scratch + 12);
    if (normal_routine != 0) {
      if (dispatcher && dispatcher->GetFunction(normal_routine)) {
        const u64 arguments[] = {normal_context, argument1, argument2};
        dispatcher->ExecuteTrap(state_.get(), normal_routine, arguments, 3);
      } else {
        log::Write(g_system_log, log::kError, "DeliverAPCs: normal_routine {:08X} not found", normal_routine);
      }
    }
    log::Write(g_system_log, log::kDetail, "Completed delivery of APC to {:08X} ({:08X}, {:08X}, {:08X})",
               normal_routine, normal_context, argument1, argument2);
    irql = xboxkrnl::KeKfAcquireSpinLock(space, context, lock, true);
  }
  xboxkrnl::KeKfReleaseSpinLock(space, context, lock, irql, true);
}

// Empties the user list, then the kernel list, without running normal routines. The critical
// region is ignored here, so it cannot keep records queued.
void KernelThread::RundownAPCs() {
  GuestAddressSpace& space = *GetAddressSpace();
  FunctionDispatcher* dispatcher = runtime_.GetState().GetFunctionDispatcher();
  u8* const membase = space.GetVirtualMembase();
  auto* lock = reinterpret_cast<X_KSPINLOCK*>(Guest(kthread_ + kKThreadAPCLock));
  ppc::PPCContext* context = state_->GetContext();
  for (u32 mode : {kUserMode, 0u}) {
    const u32 head = kthread_ + kKThreadAPCListHeads + 8 * mode;
    while (true) {
      const u32 irql = xboxkrnl::KeKfAcquireSpinLock(space, context, lock, true);
      const u32 record = TakeFirst(membase, head);
      if (record != 0) reinterpret_cast<XAPC*>(membase + record)->inserted = 0;
      xboxkrnl::KeKfReleaseSpinLock(space, context, lock, irql, true);
      // As in delivery, the lock covers only the unlinking, so rundown routines run without it.
      if (record == 0) break;
      auto* apc = reinterpret_cast<XAPC*>(membase + record);
      const u32 rundown = apc->rundown_routine;
      // Zero means that the record has no rundown routine, and the runtime's marker has no guest
      // code behind it.
      if (rundown != 0 && rundown != kRuntimeAPCRundownRoutine) {
        if (dispatcher && dispatcher->GetFunction(rundown)) {
          const u64 argument = record;
          dispatcher->Execute(state_.get(), rundown, &argument, 1);
        } else {
          log::Write(g_system_log, log::kWarning, "RundownAPCs: rundown_routine {:08X} not found", rundown);
        }
      }
      if (apc->kernel_routine == kRuntimeAPCKernelRoutine) space.SystemHeapFree(record, nullptr);
    }
  }
}

bool KernelThread::EnqueueAPCByID(TitleRuntime& runtime, u32 thread_id, u32 routine, u32 argument1, u32 argument2,
                                  u32 argument3) {
  if (ThreadRegistry* registry = runtime.GetState().GetThreadRegistry()) {
    if (auto thread = registry->FindThreadByID(thread_id)) {
      // The first argument travels as the APC's normal context. The true below says that the
      // thread was found; EnqueueAPC reports a failed allocation or insertion only in the log.
      thread->EnqueueAPC(routine, argument1, argument2, argument3);
      return true;
    }
  }
  std::lock_guard lock(g_apc_sink_lock);
  // The sink runs with its lock held, so it must not call SetAPCSink or queue to another unknown
  // id, which would lock the same mutex again. With no sink set the result is false.
  return g_apc_sink && g_apc_sink(thread_id, routine, argument1, argument2, argument3);
}

namespace testing {
// The flag is thread-local, so this must run on the same host thread that later asks.
void SetCallerHasPendingAPCs(bool pending) noexcept { t_has_pending_apcs = pending; }
void SetAPCSink(APCSink sink) {
  std::lock_guard lock(g_apc_sink_lock);
  g_apc_sink = std::move(sink);
}
}  // namespace testing

}  // namespace kiv::kernel
