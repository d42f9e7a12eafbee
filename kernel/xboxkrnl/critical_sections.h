#pragma once
// The console's critical section as titles lay it out in guest memory. Its first 16 bytes are a
// dispatcher header that contended entries wait on as a synchronization event; the lock count is
// the one field changed atomically and is kept in host byte order (-1, free, reads the same in both).
#include <cstddef>

#include "base/endian.h"
#include "base/types.h"
#include "kernel/objects/guest_dispatcher_objects.h"

namespace kiv::kernel {

struct X_RTL_CRITICAL_SECTION {
  static constexpr bool kGuestLayout = true;
  u8 type;  // 1: the header is a synchronization event
  u8 spin_count;  // attempts in units of 256, at most 255
  u8 size;
  u8 inserted;
  be<s32> signal_state;
  X_LIST_ENTRY wait_list;
  s32 lock_count;  // host byte order: entries not yet left, minus 1; -1 when free
  be<u32> recursion_count;
  be<u32> owning_thread;  // guest address of the owner's KTHREAD, 0 when free
};
static_assert(sizeof(X_RTL_CRITICAL_SECTION) == 28);
KIV_ASSERT_OFFSET(X_RTL_CRITICAL_SECTION, spin_count, 0x01);
KIV_ASSERT_OFFSET(X_RTL_CRITICAL_SECTION, signal_state, 0x04);
KIV_ASSERT_OFFSET(X_RTL_CRITICAL_SECTION, wait_list, 0x08);
KIV_ASSERT_OFFSET(X_RTL_CRITICAL_SECTION, lock_count, 0x10);
KIV_ASSERT_OFFSET(X_RTL_CRITICAL_SECTION, recursion_count, 0x14);
KIV_ASSERT_OFFSET(X_RTL_CRITICAL_SECTION, owning_thread, 0x18);
// The header's fields sit where a dispatcher header has them, so waits can treat it as one.
static_assert(offsetof(X_RTL_CRITICAL_SECTION, type) == offsetof(X_DISPATCH_HEADER, type));
static_assert(offsetof(X_RTL_CRITICAL_SECTION, signal_state) == offsetof(X_DISPATCH_HEADER, signal_state));
static_assert(offsetof(X_RTL_CRITICAL_SECTION, wait_list) == offsetof(X_DISPATCH_HEADER, wait_list));

}  // namespace kiv::kernel

namespace kiv::kernel::xboxkrnl {

// The spin byte of a spin count: (count + 255) / 256 in 32 bits, at most 255.
constexpr u8 CriticalSectionSpinByte(u32 spin_count) noexcept {
  const u32 units = (spin_count + 255u) >> 8;
  return units >= 255 ? u8{255} : static_cast<u8>(units);
}

// Sets the section up free and without spinning; leaves the size and inserted bytes and the
// wait-list words as they were. Logs nothing.
void RtlInitializeCriticalSection(X_RTL_CRITICAL_SECTION* section) noexcept;

// Sets the section up free, with the spin byte of `spin_count`; leaves the size and inserted bytes
// and the wait-list words as they were. Logs nothing. Returns 0.
u32 RtlInitializeCriticalSectionAndSpinCount(X_RTL_CRITICAL_SECTION* section, u32 spin_count) noexcept;

}  // namespace kiv::kernel::xboxkrnl
