// Guest spin locks, the IRQL and critical region of the calling thread, and APC queuing. Every lock
// word is taken with a compare-and-swap on its big-endian image; contention spins briefly, then
// yields the host thread, and a stop request ends the wait.
#include "kernel/xboxkrnl/spin_locks_and_apcs.h"

#include <immintrin.h>

#include "base/log.h"
#include "base/platform/wait.h"
#include "base/thread_stop.h"
#include "kernel/log_categories.h"
#include "kernel/memory/address_space.h"
#include "kernel/memory/guest_range.h"
#include "kernel/objects/dispatcher.h"
#include "kernel/objects/kernel_thread.h"
#include "kernel/objects/thread_registry.h"
#include "kernel/xboxkrnl/calling_thread_state.h"
#include "kernel/xboxkrnl/export_frame.h"
#include "kernel/xboxkrnl/guest_lock_word.h"

namespace kiv::kernel::xboxkrnl {
namespace {

constexpr u8 kAPCType = 18;
constexpr u32 kUserMode = 1;
// Pause-spins on a held lock before the host thread yields.
constexpr int kSpinsBeforeYield = 64;

// The low 32 bits of r13 are the guest address of the thread's PCR, and the IRQL is one byte
// inside it. With r13 at 0 there is no such byte: the result is null, and callers must test it
// before use.
u8* IrqlByte(GuestAddressSpace& space, const ppc::PPCContext* context) noexcept {
  const u32 pcr = static_cast<u32>(context->r13);
  return pcr != 0 ? space.GetVirtualMembase() + pcr + kPCRIrql : nullptr;
}

// Zero means free, so the swap also fails when the caller itself holds the lock: it is not
// recursive. The acquire order pairs with the release store that frees the word.
bool TryAcquire(X_KSPINLOCK* lock, u32 owner) noexcept {
  u32 expected = 0;
  return GuestCompareExchange<u32>(lock, expected, owner, std::memory_order_acquire);
}

// Until the lock is taken: a short spin on the word, then a yield, with a stop check each round.
void AcquireSpinning(X_KSPINLOCK* lock, u32 owner) {
  while (!TryAcquire(lock, owner)) {
    // Checked only after a failed attempt, so a free lock is taken even with a stop pending. When
    // this throws, the lock is not held.
    if (KernelThread::IsStopPending()) throw ThreadStop{0};
    // Waits with plain loads, not swaps, so waiting threads don't keep pulling the cache line from
    // the holder. Relaxed order is enough because only the swap in TryAcquire takes the lock.
    for (int spin = 0; spin < kSpinsBeforeYield && GuestAtomicLoad<u32>(lock, std::memory_order_relaxed) != 0;
         ++spin) {
      _mm_pause();
    }
    if (GuestAtomicLoad<u32>(lock, std::memory_order_relaxed) != 0) platform::MaybeYield();
  }
}

void RunPendingDPCs() {
  // Without a DPC queue there is nothing to run.
  if (IDPCQueue* queue = CallingRuntime().GetState().GetDPCQueue()) queue->RunDPCs();
}

// Sets the calling thread's IRQL; below the DPC level the queued DPCs run.
void LowerIrqlAndRunDPCs(u8* irql, u8 level) {
  // The level is stored before the DPCs run, so they see the lowered IRQL. A missing IRQL byte
  // skips only the store; the level passed in still decides about the DPCs.
  if (irql) *irql = level;
  if (level < kDispatchLevel) RunPendingDPCs();
}

// Host view of a list link. Links hold guest addresses, so each step of a walk goes through
// membase again; the forward link lies at the entry's address, the backward link 4 bytes on.
be<u32>* Link(u8* membase, u32 address) noexcept { return reinterpret_cast<be<u32>*>(membase + address); }

// The KTHREAD's APC lock, after the queue fields of the thread the record names were found to be
// guest memory; null when they are not.
X_KSPINLOCK* APCLockOf(GuestAddressSpace& space, u32 thread) noexcept {
  // The range runs from the start of the KTHREAD to the end of its 4-byte lock word, and must be
  // writable.
  if (!CheckGuestRange(space, thread, kKThreadAPCLock + 4, GuestAccess::kWrite)) return nullptr;
  return reinterpret_cast<X_KSPINLOCK*>(space.GetVirtualMembase() + thread + kKThreadAPCLock);
}

// Holds a KTHREAD's APC lock with the caller's IRQL at 2; the IRQL comes back (when it was below 2)
// with the lock's release, also when a stop ends the wait for the lock.
class APCLockHold {
 public:
  APCLockHold(GuestAddressSpace& space, ppc::PPCContext* context, X_KSPINLOCK* lock)
      : space_(space), context_(context), lock_(lock) {
    u8* const irql = IrqlByte(space, context);
    // Read before the acquire, which raises the IRQL before it waits and returns the old level
    // only on success. A throwing constructor gets no destructor call, so the catch below has to
    // put the level back itself.
    const u8 irql_before = irql ? *irql : 0;
    try {
      previous_ = KeKfAcquireSpinLock(space, context, lock, true);
    } catch (const ThreadStop&) {
      if (irql && irql_before < kDispatchLevel) *irql = irql_before;  // the raise was this call's own
      throw;
    }
  }
  // Runs on every return from the scope that holds the lock. It frees the lock and then restores
  // the IRQL, but runs no DPCs.
  ~APCLockHold() { KeKfReleaseSpinLock(space_, context_, lock_, previous_, true); }
  // A copy would release the same lock a second time.
  APCLockHold(const APCLockHold&) = delete;
  APCLockHold& operator=(const APCLockHold&) = delete;

 private:
  GuestAddressSpace& space_;
  ppc::PPCContext* context_;
  X_KSPINLOCK* lock_;
  u32 previous_ = 0;
};

}  // namespace

// Returns the IRQL from before the raise, for the matching release; 0 when raise is false or there
// is no PCR. The raise comes before the wait, so a ThreadStop leaves here with the IRQL still at
// dispatch level.
u32 KeKfAcquireSpinLock(GuestAddressSpace& space, ppc::PPCContext* context, X_KSPINLOCK* lock, bool raise) {
  u32 previous = 0;
  if (raise) {
    if (u8* irql = IrqlByte(space, context)) {
      previous = *irql;
      *irql = kDispatchLevel;
    }
  }
  AcquireSpinning(lock, static_cast<u32>(context->r13));
  return previous;
}

void KeKfReleaseSpinLock(GuestAddressSpace& space, ppc::PPCContext* context, X_KSPINLOCK* lock, u32 previous_irql,
                         bool lower) {
  // The lock is freed before the IRQL drops, the reverse of the acquire. Unlike KfReleaseSpinLock,
  // this leaves queued DPCs for a later call.
  GuestAtomicStore<u32>(lock, 0, std::memory_order_release);
  if (lower && previous_irql < kDispatchLevel) {
    if (u8* irql = IrqlByte(space, context)) *irql = static_cast<u8>(previous_irql);
  }
}

// Leaves the list links and the two system arguments unset: KeInsertQueueApc fills them once it
// accepts the record.
void KeInitializeApc(XAPC* apc, u32 thread, u32 kernel_routine, u32 rundown_routine, u32 normal_routine,
                     u32 processor_mode, u32 normal_context) {
  apc->type = kAPCType;
  apc->unused = 0;
  apc->thread = thread;
  apc->kernel_routine = kernel_routine;
  apc->rundown_routine = rundown_routine;
  apc->normal_routine = normal_routine;
  // Without a normal routine, mode and context are forced to 0. A call with mode 1 and routine 0
  // thus stores mode 0, and the record later goes to the first of the thread's two lists.
  apc->processor_mode = normal_routine != 0 ? static_cast<u8>(processor_mode) : 0;
  apc->normal_context = normal_routine != 0 ? normal_context : 0;
  apc->inserted = 0;
}

// Returns 1 when the record was queued, and 0 when it names no usable thread, the thread takes no
// APCs or the record is already in a list. The unnamed parameter is ignored.
u32 KeInsertQueueApc(GuestAddressSpace& space, XAPC* apc, u32 argument1, u32 argument2, u32,
                     ppc::PPCContext* context) {
  const u32 thread = apc->thread;
  if (thread == 0) return 0;
  X_KSPINLOCK* const lock = APCLockOf(space, thread);
  if (!lock) return 0;
  u8* const membase = space.GetVirtualMembase();
  APCLockHold hold(space, context, lock);
  // Tested under the lock, since another thread may be queuing or removing the same record.
  // Linking a record twice would break the list.
  if (membase[thread + kKThreadAPCQueueable] == 0 || apc->inserted != 0) return 0;
  // Stored only after acceptance, so a refused second insert leaves the arguments of the first in
  // place.
  apc->system_argument1 = argument1;
  apc->system_argument2 = argument2;
  // Two list heads of 8 bytes each (forward and backward link), chosen by the low bit of the mode:
  // mode 1 uses the head at +8.
  const u32 head = thread + kKThreadAPCListHeads + 8 * (apc->processor_mode & 1u);
  // Links point at the flink field inside a record, not at its start, which is why the walk below
  // subtracts the offset again.
  const u32 entry = space.HostToGuestVirtual(apc) + offsetof(XAPC, flink);
  // Before the first queued record that has a normal routine when this one has none; at the tail
  // otherwise.
  u32 next = head;
  // With K for records without a normal routine and N for those with one, a new K3 in the list K1
  // K2 N1 goes before N1, giving K1 K2 K3 N1. A new N2 keeps next at the head and so lands last.
  if (apc->normal_routine == 0) {
    for (u32 at = *Link(membase, head); at != head; at = *Link(membase, at)) {
      const auto* queued = reinterpret_cast<const XAPC*>(membase + at - offsetof(XAPC, flink));
      if (queued->normal_routine != 0) {
        next = at;
        break;
      }
    }
  }
  // Read before the links change. When next is the head, this is the current tail, or the head
  // itself in an empty list, whose links point back to it.
  const u32 previous_entry = *Link(membase, next + 4);
  *Link(membase, entry) = next;
  *Link(membase, entry + 4) = previous_entry;
  *Link(membase, previous_entry) = entry;
  *Link(membase, next + 4) = entry;
  apc->inserted = 1;
  return 1;
}

namespace {

// The exports.

u32 KfAcquireSpinLock(GuestPtr<X_KSPINLOCK> lock) {
  ThreadState& state = CallingThreadState();
  return KeKfAcquireSpinLock(*state.GetAddressSpace(), state.GetContext(), lock.get(), true);
}

void KfReleaseSpinLock(GuestPtr<X_KSPINLOCK> lock, u32 previous_irql) {
  ThreadState& state = CallingThreadState();
  // Freed before the DPCs run, so a DPC may take this same lock.
  GuestAtomicStore<u32>(lock.get(), 0, std::memory_order_release);
  u8* const irql = IrqlByte(*state.GetAddressSpace(), state.GetContext());
  if (previous_irql < kDispatchLevel && irql) *irql = static_cast<u8>(previous_irql);
  // Goes by the level now in force, not by previous_irql: releasing with 2 while the byte is at 2
  // runs nothing. Without a PCR the DPCs run regardless.
  if (!irql || *irql < kDispatchLevel) RunPendingDPCs();
}

void KeAcquireSpinLockAtRaisedIrql(GuestPtr<X_KSPINLOCK> lock) {
  // The IRQL is left alone, so the caller must have raised it already.
  ThreadState& state = CallingThreadState();
  (void)KeKfAcquireSpinLock(*state.GetAddressSpace(), state.GetContext(), lock.get(), false);
}

u32 KeTryToAcquireSpinLockAtRaisedIrql(GuestPtr<X_KSPINLOCK> lock) {
  // One attempt with no wait and no stop check; 0 means the lock was held.
  return TryAcquire(lock.get(), static_cast<u32>(CallingContext().r13)) ? 1 : 0;
}

void KeReleaseSpinLockFromRaisedIrql(GuestPtr<X_KSPINLOCK> lock) {
  GuestAtomicStore<u32>(lock.get(), 0, std::memory_order_release);
}

u32 KeRaiseIrqlToDpcLevel() {
  ThreadState& state = CallingThreadState();
  u8* const irql = IrqlByte(*state.GetAddressSpace(), state.GetContext());
  if (!irql) return 0;
  // Hands back the old level, which the guest passes to KfLowerIrql later.
  return std::exchange(*irql, kDispatchLevel);
}

u32 KfRaiseIrql(u32 new_irql) {
  ThreadState& state = CallingThreadState();
  u8* const irql = IrqlByte(*state.GetAddressSpace(), state.GetContext());
  if (!irql) return 0;
  return std::exchange(*irql, static_cast<u8>(new_irql));
}

void KfLowerIrql(u32 new_irql) {
  ThreadState& state = CallingThreadState();
  // Only the low byte of the level counts. DPCs run whenever it is below dispatch level, even if
  // the IRQL was not higher before.
  LowerIrqlAndRunDPCs(IrqlByte(*state.GetAddressSpace(), state.GetContext()), static_cast<u8>(new_irql));
}

void KeEnterCriticalRegion() {
  // A host thread without a KernelThread has no region to enter, and the call does nothing.
  if (KernelThread* thread = KernelThread::GetCallingThread()) thread->EnterCriticalRegion();
}

void KeLeaveCriticalRegion() {
  if (KernelThread* thread = KernelThread::GetCallingThread()) thread->LeaveCriticalRegion();
}

void KeInitializeApcExport(GuestPtr<XAPC> apc, u32 thread, u32 kernel_routine, u32 rundown_routine,
                           u32 normal_routine, u32 processor_mode, u32 normal_context) {
  KeInitializeApc(apc.get(), thread, kernel_routine, rundown_routine, normal_routine, processor_mode, normal_context);
}

u32 KeInsertQueueApcExport(GuestPtr<XAPC> apc, u32 argument1, u32 argument2) {
  ThreadState& state = CallingThreadState();
  return KeInsertQueueApc(*state.GetAddressSpace(), apc.get(), argument1, argument2, 0, state.GetContext());
}

u32 KeRemoveQueueApc(GuestPtr<XAPC> apc) {
  // Read before locking, because the lock belongs to the thread the record names.
  const u32 thread = apc->thread;
  if (thread == 0) return 0;
  ThreadState& state = CallingThreadState();
  GuestAddressSpace& space = *state.GetAddressSpace();
  X_KSPINLOCK* const lock = APCLockOf(space, thread);
  if (!lock) return 0;
  u8* const membase = space.GetVirtualMembase();
  APCLockHold hold(space, state.GetContext(), lock);
  // Makes a second removal harmless: the record keeps its old links after unlinking, and only this
  // flag tells that they no longer count.
  if (apc->inserted == 0) return 0;
  apc->inserted = 0;
  // Joins the neighbours: removing B from A B C links A to C and C back to A. For a sole entry
  // both neighbours are the head, which then points to itself again.
  const u32 forward = apc->flink;
  const u32 back = apc->blink;
  *Link(membase, back) = forward;
  *Link(membase, forward + 4) = back;
  return 1;
}

void NtQueueApcThread(u32 thread_handle, u32 routine, u32 context, u32 argument1, u32 argument2) {
  ThreadState& state = CallingThreadState();
  ThreadRegistry* registry = state.GetRuntime()->GetState().GetThreadRegistry();
  ThreadReference thread = registry ? registry->FindThreadByHandle(thread_handle) : ThreadReference{};
  if (!thread) {
    log::Write(g_kernel_log, log::kError, "NtQueueApcThread: Incorrect thread handle! Might cause crash");
    return;
  }
  if (routine == 0) {
    log::Write(g_kernel_log, log::kError, "NtQueueApcThread: Incorrect apc routine! Might cause crash");
    return;
  }
  GuestAddressSpace& space = *state.GetAddressSpace();
  // The record comes from the guest's system heap because the list links need a guest address for
  // it.
  const u32 block = space.SystemHeapAlloc(sizeof(XAPC), 32, 1);
  if (block == 0) return;
  auto* apc = reinterpret_cast<XAPC*>(space.GetVirtualMembase() + block);
  // The routine is known to be nonzero here, so user mode and context are kept and the record goes
  // to the tail of the second list.
  KeInitializeApc(apc, thread->GetGuestObject(), kRuntimeAPCKernelRoutine, 0, routine, kUserMode, context);
  if (KeInsertQueueApc(space, apc, argument1, argument2, 0, state.GetContext()) == 1) {
    // By now the record is linked and the APC lock released, so the alert comes with the APC
    // already in the list. The block stays allocated while queued; only a refused insert frees it
    // here.
    thread->Alert();
  } else {
    space.SystemHeapFree(block, nullptr);
  }
}

}  // namespace
}  // namespace kiv::kernel::xboxkrnl

// KeInitializeApc and KeInsertQueueApc are registered through their Export wrappers, since the
// plain names belong to the functions that host code calls with host pointers.
KIV_WRAPPED_EXPORT(KfAcquireSpinLock, kiv::kernel::xboxkrnl::KfAcquireSpinLock)
KIV_WRAPPED_EXPORT(KfReleaseSpinLock, kiv::kernel::xboxkrnl::KfReleaseSpinLock)
KIV_WRAPPED_EXPORT(KeAcquireSpinLockAtRaisedIrql, kiv::kernel::xboxkrnl::KeAcquireSpinLockAtRaisedIrql)
KIV_WRAPPED_EXPORT(KeTryToAcquireSpinLockAtRaisedIrql, kiv::kernel::xboxkrnl::KeTryToAcquireSpinLockAtRaisedIrql)
KIV_WRAPPED_EXPORT(KeReleaseSpinLockFromRaisedIrql, kiv::kernel::xboxkrnl::KeReleaseSpinLockFromRaisedIrql)
KIV_WRAPPED_EXPORT(KeRaiseIrqlToDpcLevel, kiv::kernel::xboxkrnl::KeRaiseIrqlToDpcLevel)
KIV_WRAPPED_EXPORT(KfRaiseIrql, kiv::kernel::xboxkrnl::KfRaiseIrql)
KIV_WRAPPED_EXPORT(KfLowerIrql, kiv::kernel::xboxkrnl::KfLowerIrql)
KIV_WRAPPED_EXPORT(KeEnterCriticalRegion, kiv::kernel::xboxkrnl::KeEnterCriticalRegion)
KIV_WRAPPED_EXPORT(KeLeaveCriticalRegion, kiv::kernel::xboxkrnl::KeLeaveCriticalRegion)
KIV_WRAPPED_EXPORT(KeInitializeApc, kiv::kernel::xboxkrnl::KeInitializeApcExport)
KIV_WRAPPED_EXPORT(KeInsertQueueApc, kiv::kernel::xboxkrnl::KeInsertQueueApcExport)
KIV_WRAPPED_EXPORT(KeRemoveQueueApc, kiv::kernel::xboxkrnl::KeRemoveQueueApc)
KIV_WRAPPED_EXPORT(NtQueueApcThread, kiv::kernel::xboxkrnl::NtQueueApcThread)

