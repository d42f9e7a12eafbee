#pragma once
// The console's dispatcher-object records as titles lay them out in guest memory (big-endian).
// Titles initialise them in place and then wait on or signal them by address; the kernel reads the
// header to build the host object behind the address.
#include <cstddef>

#include "base/endian.h"
#include "base/types.h"

namespace kiv::kernel {

// X_DISPATCH_HEADER type byte.
enum class DispatchType : u8 {
  kNotificationEvent = 0,
  kSynchronizationEvent = 1,
  kMutant = 2,
  kProcess = 3,
  kQueue = 4,
  kSemaphore = 5,
  kThread = 6,
  kNotificationTimer = 8,
  kSynchronizationTimer = 9,
};

struct X_DISPATCH_HEADER {
  u8 type;
  u8 absolute;
  u8 size;
  u8 inserted;  // timers: set while armed
  be<s32> signal_state;
  be<u32> wait_list_flink;
  be<u32> wait_list_blink;
};
static_assert(sizeof(X_DISPATCH_HEADER) == 16);
static_assert(offsetof(X_DISPATCH_HEADER, inserted) == 3);
static_assert(offsetof(X_DISPATCH_HEADER, signal_state) == 4);

struct X_KEVENT {
  X_DISPATCH_HEADER header;
};
static_assert(sizeof(X_KEVENT) == 16);

struct X_KSEMAPHORE {
  X_DISPATCH_HEADER header;
  be<s32> limit;
};
static_assert(sizeof(X_KSEMAPHORE) == 20);
static_assert(offsetof(X_KSEMAPHORE, limit) == 16);

struct X_KMUTANT {
  X_DISPATCH_HEADER header;
  be<u32> mutant_list_flink;
  be<u32> mutant_list_blink;
  be<u32> owner_thread;  // guest address of the owning KTHREAD
  u8 abandoned;
  u8 apc_disable;
  u8 pad[2];
};
static_assert(sizeof(X_KMUTANT) == 32);
static_assert(offsetof(X_KMUTANT, owner_thread) == 24);
static_assert(offsetof(X_KMUTANT, abandoned) == 28);

struct X_KTIMER {
  X_DISPATCH_HEADER header;
  be<u64> due_time;
  be<u32> timer_list_flink;
  be<u32> timer_list_blink;
  be<u32> dpc;
  be<s32> period;
};
static_assert(sizeof(X_KTIMER) == 40);
static_assert(offsetof(X_KTIMER, due_time) == 16);
static_assert(offsetof(X_KTIMER, dpc) == 32);

}  // namespace kiv::kernel
