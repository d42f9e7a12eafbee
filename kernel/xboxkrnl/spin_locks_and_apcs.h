#pragma once
// Guest spin locks and APC records as host code takes and queues them: the KTHREAD and process
// spin locks, the TLS lock and the APCs the runtime queues to guest threads go through these.
#include <cstddef>

#include "base/endian.h"
#include "base/types.h"
#include "ppc/context.h"

namespace kiv::kernel {

class GuestAddressSpace;

// 0 when free, else the big-endian guest address of the owner's processor control region.
struct X_KSPINLOCK {
  static constexpr bool kGuestLayout = true;
  be<u32> owner;
};
static_assert(sizeof(X_KSPINLOCK) == 4);

// The guest APC record.
struct XAPC {
  static constexpr bool kGuestLayout = true;
  u8 type;  // 18
  u8 unused;
  u8 processor_mode;  // 0 kernel, 1 user: the list it is queued to
  u8 inserted;
  be<u32> thread;  // KTHREAD address of the target
  be<u32> flink;
  be<u32> blink;
  be<u32> kernel_routine;
  be<u32> rundown_routine;
  be<u32> normal_routine;  // 0: none
  be<u32> normal_context;
  be<u32> system_argument1;
  be<u32> system_argument2;
};
static_assert(sizeof(XAPC) == 40);
KIV_ASSERT_OFFSET(XAPC, thread, 0x04);
KIV_ASSERT_OFFSET(XAPC, flink, 0x08);
KIV_ASSERT_OFFSET(XAPC, kernel_routine, 0x10);
KIV_ASSERT_OFFSET(XAPC, system_argument2, 0x24);

// Kernel routine of the APCs the runtime makes: the record is freed to the system heap when it is
// delivered or run down. Rundown routine of the same: no rundown routine.
inline constexpr u32 kRuntimeAPCKernelRoutine = 0xF00DFF00;
inline constexpr u32 kRuntimeAPCRundownRoutine = 0xF00DFF01;

// KTHREAD fields of the APC queues.
inline constexpr u32 kKThreadAPCListHeads = 0x74;  // + 8 × processor mode
inline constexpr u32 kKThreadAPCQueueable = 0x8B;
inline constexpr u32 kKThreadAPCLock = 0x8C;
inline constexpr u32 kPCRIrql = 0x18;

}  // namespace kiv::kernel

namespace kiv::kernel::xboxkrnl {

// Takes the lock for the PCR in the context's r13, raising that PCR's IRQL to 2 first when `raise`.
// Between attempts it yields, and throws kiv::ThreadStop (the IRQL left raised) when the calling
// thread is to stop. Returns the IRQL before the raise (0 without one).
u32 KeKfAcquireSpinLock(GuestAddressSpace& space, ppc::PPCContext* context, X_KSPINLOCK* lock, bool raise);
// Frees the lock; with `lower` and a previous IRQL below 2, restores that IRQL.
void KeKfReleaseSpinLock(GuestAddressSpace& space, ppc::PPCContext* context, X_KSPINLOCK* lock, u32 previous_irql,
                         bool lower);

void KeInitializeApc(XAPC* apc, u32 thread, u32 kernel_routine, u32 rundown_routine, u32 normal_routine,
                     u32 processor_mode, u32 normal_context);
// Queues the APC on its thread's list of its processor mode. 1 when queued; 0 when the record has
// no thread, the thread takes no APCs, or the record is queued already. Does not wake the thread.
u32 KeInsertQueueApc(GuestAddressSpace& space, XAPC* apc, u32 argument1, u32 argument2, u32 priority_increment,
                     ppc::PPCContext* context);

}  // namespace kiv::kernel::xboxkrnl
