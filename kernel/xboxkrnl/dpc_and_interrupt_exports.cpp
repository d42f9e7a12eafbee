// Guest DPCs, queued to and run by the title's DPC queue, and interrupt objects, which only keep
// their bookkeeping: no interrupt is delivered through them.
#include "kernel/memory/address_space.h"
#include "kernel/objects/dispatcher.h"
#include "kernel/xboxkrnl/calling_thread_state.h"
#include "kernel/xboxkrnl/export_frame.h"
#include "kernel/xboxkrnl/guest_lock_word.h"
#include "kernel/xboxkrnl/spin_locks_and_apcs.h"

namespace kiv::kernel::xboxkrnl {
namespace {

// Passes DPC insertion, removal and draining on to the title's DPC queue, and keeps interrupt
// records in guest memory. An inserted DPC runs at once when the caller's IRQL allows it;
// otherwise it stays queued until something runs the queue, such as KeRetireDpcList. Connecting or
// disconnecting an interrupt only flips one bit in its record.
constexpr u16 kDPCType = 19;
constexpr u8 kInterruptConnected = 1;

IDPCQueue* DPCQueue() { return CallingRuntime().GetState().GetDPCQueue(); }

bool CallerBelowDispatchLevel() {
  const u32 pcr = static_cast<u32>(CallingContext().r13);
  // With r13 at 0 there is no PCR to read an IRQL from, and the caller counts as being below
  // dispatch level.
  return pcr == 0 || CallingAddressSpace().GetVirtualMembase()[pcr + kPCRIrql] < kDispatchLevel;
}

void KeInitializeDpc(GuestPtr<X_KDPC> dpc, u32 routine, u32 context) {
  dpc->type = kDPCType;
  dpc->inserted = 0;
  dpc->padding = 0;
  dpc->flink = 0;
  dpc->blink = 0;
  dpc->deferred_routine = routine;
  dpc->deferred_context = context;
  dpc->system_argument1 = 0;
  dpc->system_argument2 = 0;
}

u32 KeInsertQueueDpc(GuestPtr<X_KDPC> dpc, u32 argument1, u32 argument2) {
  IDPCQueue* queue = DPCQueue();
  // A missing queue and a refused insertion both give 0, and the queue is not run in either case.
  if (!queue || !queue->InsertDPC(dpc.address(), argument1, argument2)) return 0;
  // Inserting must come first, so that this drain includes the new DPC. The result below is still
  // 1 even if the DPC has already run by then.
  if (CallerBelowDispatchLevel()) queue->RunDPCs();
  return 1;
}

u32 KeRemoveQueueDpc(u32 dpc) {
  IDPCQueue* queue = DPCQueue();
  return queue && queue->RemoveDPC(dpc) ? 1 : 0;
}

void KeRetireDpcList() {
  if (IDPCQueue* queue = DPCQueue()) queue->RunDPCs();
}

void KeInitializeInterrupt(GuestPtr<X_KINTERRUPT> interrupt, u32 service_routine, u32 service_context, u32 irql,
                           u32 synchronize_irql, u32 flags, u32 mode) {
  interrupt->service_routine = service_routine;
  interrupt->service_context = service_context;
  for (u8& byte : interrupt->reserved) byte = 0;
  interrupt->irql = static_cast<u8>(irql);
  interrupt->synchronize_irql = static_cast<u8>(synchronize_irql);
  interrupt->flags = static_cast<u8>(flags << 1);  // the connected bit starts clear
  interrupt->mode = static_cast<u8>(mode);
}

// Sets or clears the connected bit; whether it changed.
u32 ChangeConnected(GuestPtr<X_KINTERRUPT> interrupt, bool connect) {
  u8* const flags = &interrupt->flags;
  u8 expected = std::atomic_ref<u8>(*flags).load(std::memory_order_relaxed);
  for (;;) {
    // Nothing to change means 0. With flags at 6, connecting gives 7 and returns 1, connecting
    // again returns 0, and disconnecting goes back to 6 and returns 1.
    if (((expected & kInterruptConnected) != 0) == connect) return 0;
    const u8 desired = connect ? expected | kInterruptConnected : expected & ~kInterruptConnected;
    // The compare-exchange stores only if the byte still holds the value that desired was built
    // from, so a concurrent change to the other bits is not lost.
    if (GuestByteCompareExchange(flags, expected, static_cast<u8>(desired))) return 1;
  }
}

u32 KeConnectInterrupt(GuestPtr<X_KINTERRUPT> interrupt) { return ChangeConnected(interrupt, true); }
u32 KeDisconnectInterrupt(GuestPtr<X_KINTERRUPT> interrupt) { return ChangeConnected(interrupt, false); }

}  // namespace
}  // namespace kiv::kernel::xboxkrnl

KIV_WRAPPED_EXPORT(KeInitializeDpc, kiv::kernel::xboxkrnl::KeInitializeDpc)
KIV_WRAPPED_EXPORT(KeInsertQueueDpc, kiv::kernel::xboxkrnl::KeInsertQueueDpc)
KIV_WRAPPED_EXPORT(KeRemoveQueueDpc, kiv::kernel::xboxkrnl::KeRemoveQueueDpc)
KIV_WRAPPED_EXPORT(KeRetireDpcList, kiv::kernel::xboxkrnl::KeRetireDpcList)
KIV_WRAPPED_EXPORT(KeInitializeInterrupt, kiv::kernel::xboxkrnl::KeInitializeInterrupt)
KIV_WRAPPED_EXPORT(KeConnectInterrupt, kiv::kernel::xboxkrnl::KeConnectInterrupt)
KIV_WRAPPED_EXPORT(KeDisconnectInterrupt, kiv::kernel::xboxkrnl::KeDisconnectInterrupt)
