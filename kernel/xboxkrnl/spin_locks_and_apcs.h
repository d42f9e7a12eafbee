#pragma once
// Guest spin locks, the IRQL byte, APC, DPC, interrupt and interlocked-list records. Host code takes
// the KTHREAD and process spin locks and the TLS lock and queues its APCs to guest threads through
// the functions below; the guest-callable exports of the family work on the same records.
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
inline constexpr u8 kDispatchLevel = 2;

// The guest deferred procedure call record.
struct X_KDPC {
  static constexpr bool kGuestLayout = true;
  be<u16> type;  // 19
  u8 inserted;
  u8 padding;
  be<u32> flink;
  be<u32> blink;
  be<u32> deferred_routine;
  be<u32> deferred_context;
  be<u32> system_argument1;
  be<u32> system_argument2;
};
static_assert(sizeof(X_KDPC) == 28);
KIV_ASSERT_OFFSET(X_KDPC, inserted, 2);
KIV_ASSERT_OFFSET(X_KDPC, flink, 4);
KIV_ASSERT_OFFSET(X_KDPC, deferred_routine, 12);
KIV_ASSERT_OFFSET(X_KDPC, deferred_context, 16);
KIV_ASSERT_OFFSET(X_KDPC, system_argument1, 20);
KIV_ASSERT_OFFSET(X_KDPC, system_argument2, 24);

// The guest interrupt object, kept for its bookkeeping only: nothing is delivered through it.
struct X_KINTERRUPT {
  static constexpr bool kGuestLayout = true;
  be<u32> service_routine;
  be<u32> service_context;
  u8 reserved[8];
  u8 irql;
  u8 synchronize_irql;
  u8 flags;  // bit 0: connected
  u8 mode;
};
static_assert(sizeof(X_KINTERRUPT) == 20);
KIV_ASSERT_OFFSET(X_KINTERRUPT, service_context, 4);
KIV_ASSERT_OFFSET(X_KINTERRUPT, irql, 16);
KIV_ASSERT_OFFSET(X_KINTERRUPT, flags, 18);
KIV_ASSERT_OFFSET(X_KINTERRUPT, mode, 19);

// The header of an interlocked singly linked list; each entry begins with the address of the next.
// The three fields change together as one 64-bit big-endian image.
struct X_SLIST_HEADER {
  static constexpr bool kGuestLayout = true;
  be<u32> next;  // first entry, 0 when empty
  be<u16> depth;
  be<u16> sequence;
};
static_assert(sizeof(X_SLIST_HEADER) == 8);
KIV_ASSERT_OFFSET(X_SLIST_HEADER, depth, 4);
KIV_ASSERT_OFFSET(X_SLIST_HEADER, sequence, 6);

}  // namespace kiv::kernel

namespace kiv::kernel::xboxkrnl {

// Takes the lock for the PCR in the context's r13, raising that PCR's IRQL to 2 first when `raise`.
// Between attempts it yields, and throws kiv::ThreadStop (the IRQL left raised) when the calling
// thread is to stop: a lock whose holder was stopped must not hold the stopping threads for ever.
// Returns the IRQL before the raise (0 without one).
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
