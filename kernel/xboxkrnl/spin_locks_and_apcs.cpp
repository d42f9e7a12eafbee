#include "kernel/xboxkrnl/spin_locks_and_apcs.h"

#include "base/platform/wait.h"
#include "base/thread_stop.h"
#include "kernel/memory/address_space.h"
#include "kernel/memory/guest_range.h"
#include "kernel/objects/kernel_thread.h"

namespace kiv::kernel::xboxkrnl {
namespace {

u8* IrqlByte(GuestAddressSpace& space, const ppc::PPCContext* context) noexcept {
  const u32 pcr = static_cast<u32>(context->r13);
  return pcr != 0 ? space.GetVirtualMembase() + pcr + kPCRIrql : nullptr;
}

bool TryAcquire(X_KSPINLOCK* lock, u32 owner) noexcept {
  u32 expected = 0;
  return lock->owner.atomic_compare_exchange(expected, owner, std::memory_order_acquire);
}

}  // namespace

u32 KeKfAcquireSpinLock(GuestAddressSpace& space, ppc::PPCContext* context, X_KSPINLOCK* lock, bool raise) {
  u32 previous = 0;
  if (raise) {
    if (u8* irql = IrqlByte(space, context)) {
      previous = *irql;
      *irql = 2;
    }
  }
  const u32 owner = static_cast<u32>(context->r13);
  while (!TryAcquire(lock, owner)) {
    // A lock the owner never releases must not hold a stopping thread for ever.
    if (KernelThread::IsStopPending()) throw ThreadStop{0};
    platform::MaybeYield();
  }
  return previous;
}

void KeKfReleaseSpinLock(GuestAddressSpace& space, ppc::PPCContext* context, X_KSPINLOCK* lock, u32 previous_irql,
                         bool lower) {
  lock->owner.atomic_store(0, std::memory_order_release);
  if (lower && previous_irql < 2) {
    if (u8* irql = IrqlByte(space, context)) *irql = static_cast<u8>(previous_irql);
  }
}

void KeInitializeApc(XAPC* apc, u32 thread, u32 kernel_routine, u32 rundown_routine, u32 normal_routine,
                     u32 processor_mode, u32 normal_context) {
  apc->type = 18;
  apc->unused = 0;
  apc->thread = thread;
  apc->kernel_routine = kernel_routine;
  apc->rundown_routine = rundown_routine;
  apc->normal_routine = normal_routine;
  apc->processor_mode = normal_routine != 0 ? static_cast<u8>(processor_mode) : 0;
  apc->normal_context = normal_routine != 0 ? normal_context : 0;
  apc->inserted = 0;
}

u32 KeInsertQueueApc(GuestAddressSpace& space, XAPC* apc, u32 argument1, u32 argument2, u32,
                     ppc::PPCContext* context) {
  const u32 thread = apc->thread;
  if (thread == 0) return 0;
  // The record names any address the title wrote: the queue fields must be guest memory.
  if (!CheckGuestRange(space, thread, kKThreadAPCLock + 4, GuestAccess::kWrite)) return 0;
  u8* const membase = space.GetVirtualMembase();
  auto* lock = reinterpret_cast<X_KSPINLOCK*>(membase + thread + kKThreadAPCLock);
  u8* const irql = IrqlByte(space, context);
  const u8 irql_before = irql ? *irql : 0;
  u32 previous;
  try {
    previous = KeKfAcquireSpinLock(space, context, lock, true);
  } catch (const ThreadStop&) {
    if (irql && irql_before < 2) *irql = irql_before;  // the raise was this call's own
    throw;
  }
  u32 queued = 0;
  if (membase[thread + kKThreadAPCQueueable] != 0 && apc->inserted == 0) {
    apc->system_argument1 = argument1;
    apc->system_argument2 = argument2;
    const u32 head = thread + kKThreadAPCListHeads + 8 * (apc->processor_mode & 1u);
    const u32 entry = space.HostToGuestVirtual(apc) + offsetof(XAPC, flink);
    auto link = [&](u32 address) { return reinterpret_cast<be<u32>*>(membase + address); };
    // Before the first queued record that has a normal routine when this one has none; at the tail
    // otherwise.
    u32 next = head;
    if (apc->normal_routine == 0) {
      for (u32 at = *link(head); at != head; at = *link(at)) {
        const auto* queued_apc = reinterpret_cast<const XAPC*>(membase + at - offsetof(XAPC, flink));
        if (queued_apc->normal_routine != 0) {
          next = at;
          break;
        }
      }
    }
    const u32 previous_entry = *link(next + 4);
    *link(entry) = next;
    *link(entry + 4) = previous_entry;
    *link(previous_entry) = entry;
    *link(next + 4) = entry;
    apc->inserted = 1;
    queued = 1;
  }
  KeKfReleaseSpinLock(space, context, lock, previous, true);
  return queued;
}

}  // namespace kiv::kernel::xboxkrnl
