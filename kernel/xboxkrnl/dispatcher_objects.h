#pragma once
// Events, semaphores, mutants and timers as titles use them: laid out in guest memory and
// initialised in place (found, or adopted on first use, by address), or created by name behind
// handles; and the waits on them. The functions below are the bodies of exports that other parts of
// the kernel call directly.
#include "base/endian.h"
#include "base/types.h"
#include "kernel/objects/guest_dispatcher_objects.h"
#include "kernel/xboxkrnl/spin_locks_and_apcs.h"

namespace kiv::kernel {

// The executive read/write lock, built entirely in guest memory.
struct X_ERWLOCK {
  static constexpr bool kGuestLayout = true;
  be<s32> lock_count;  // -1 free; else holders plus waiters minus one
  be<u32> writers_waiting;
  be<u32> readers_waiting;
  be<u32> readers_inside;
  X_KEVENT writer_event;
  X_KSEMAPHORE reader_semaphore;
  X_KSPINLOCK spin_lock;
};
static_assert(sizeof(X_ERWLOCK) == 56);
KIV_ASSERT_OFFSET(X_ERWLOCK, readers_inside, 12);
KIV_ASSERT_OFFSET(X_ERWLOCK, writer_event, 16);
KIV_ASSERT_OFFSET(X_ERWLOCK, reader_semaphore, 32);
KIV_ASSERT_OFFSET(X_ERWLOCK, spin_lock, 52);

}  // namespace kiv::kernel

namespace kiv::kernel::xboxkrnl {

// Sets the guest event at `event`: 1, or 0 (with a warning) when no event is found there.
u32 KeSetEvent(u32 event, u32 increment, u32 wait);
// Waits for the guest object at `object`. `timeout` is a signed 100 ns count in host order (negative
// relative, positive absolute, 0 a poll; null waits for ever), passed as the bits of a u64. The
// console's wait results; 0x80 when no object is found there. An alertable wait that ends for user
// APCs has delivered them.
u32 KeWaitForSingleObject(u32 object, u32 wait_reason, u32 processor_mode, u32 alertable, const u64* timeout);
// Sets the event behind a handle and stores 1 as its previous state when `previous_state` is given.
// 0, or 0xC0000008 for a handle of no event.
u32 NtSetEvent(u32 handle, be<u32>* previous_state);
u32 NtClearEvent(u32 handle);
// Waits for `count` objects named by big-endian handles: wait type 0 all, else any. 0xC000000D when
// a handle does not resolve.
u32 NtWaitForMultipleObjectsEx(u32 count, const be<u32>* handles, u32 wait_type, u32 processor_mode, u32 alertable,
                               const u64* timeout);

// The in-place initialisers and releases, as the exports run them, for the read/write lock.
void KeInitializeEvent(u32 event, u32 type, u32 state);
void KeInitializeSemaphore(u32 semaphore, u32 count, u32 limit);
u32 KeReleaseSemaphore(u32 semaphore, u32 increment, u32 adjustment, u32 wait);

}  // namespace kiv::kernel::xboxkrnl
