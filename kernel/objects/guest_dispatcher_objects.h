#pragma once
// The console's dispatcher-object records as titles lay them out in guest memory (big-endian).
// Titles initialise them in place and then wait on or signal them by address; the kernel reads the
// header to build the host object behind the address.
#include <cstddef>

#include "base/endian.h"
#include "base/guest_pointer.h"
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

struct X_LIST_ENTRY {
  static constexpr bool kGuestLayout = true;
  be_ptr<X_LIST_ENTRY> flink;
  be_ptr<X_LIST_ENTRY> blink;
};
static_assert(sizeof(X_LIST_ENTRY) == 8);

struct X_DISPATCH_HEADER {
  static constexpr bool kGuestLayout = true;
  u8 type;
  u8 absolute;
  u8 size;
  u8 inserted;  // timers: set while armed
  be<s32> signal_state;
  X_LIST_ENTRY wait_list;
};
static_assert(sizeof(X_DISPATCH_HEADER) == 16);
KIV_ASSERT_OFFSET(X_DISPATCH_HEADER, inserted, 3);
KIV_ASSERT_OFFSET(X_DISPATCH_HEADER, signal_state, 4);
KIV_ASSERT_OFFSET(X_DISPATCH_HEADER, wait_list, 8);

struct X_KEVENT {
  static constexpr bool kGuestLayout = true;
  X_DISPATCH_HEADER header;
};
static_assert(sizeof(X_KEVENT) == 16);

struct X_KSEMAPHORE {
  static constexpr bool kGuestLayout = true;
  X_DISPATCH_HEADER header;
  be<s32> limit;
};
static_assert(sizeof(X_KSEMAPHORE) == 20);
KIV_ASSERT_OFFSET(X_KSEMAPHORE, limit, 16);

struct X_KTHREAD;

struct X_KMUTANT {
  static constexpr bool kGuestLayout = true;
  X_DISPATCH_HEADER header;
  X_LIST_ENTRY mutant_list;
  be_ptr<X_KTHREAD> owner_thread;
  u8 abandoned;
  u8 apc_disable;
  u8 pad[2];
};
static_assert(sizeof(X_KMUTANT) == 32);
KIV_ASSERT_OFFSET(X_KMUTANT, owner_thread, 24);
KIV_ASSERT_OFFSET(X_KMUTANT, abandoned, 28);

struct X_KDPC;

struct X_KTIMER {
  static constexpr bool kGuestLayout = true;
  X_DISPATCH_HEADER header;
  be<u64> due_time;
  X_LIST_ENTRY timer_list;
  be_ptr<X_KDPC> dpc;
  be<s32> period;
};
static_assert(sizeof(X_KTIMER) == 40);
KIV_ASSERT_OFFSET(X_KTIMER, due_time, 16);
KIV_ASSERT_OFFSET(X_KTIMER, dpc, 32);

}  // namespace kiv::kernel
