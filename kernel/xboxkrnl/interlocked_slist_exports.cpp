// Interlocked singly linked lists: each operation is a 64-bit compare-and-swap on the whole
// big-endian header {first entry, depth, sequence}, retried until it succeeds. Every push changes
// the sequence, so a pop whose header changed between its read of the first entry's link and its
// swap fails the swap and reads again.
#include "kernel/xboxkrnl/calling_thread_state.h"
#include "kernel/xboxkrnl/export_frame.h"
#include "kernel/xboxkrnl/guest_lock_word.h"
#include "kernel/memory/address_space.h"
#include "kernel/xboxkrnl/spin_locks_and_apcs.h"

namespace kiv::kernel::xboxkrnl {
namespace {

// The header as one host-order value: the first entry in the high word, then depth and sequence.
struct SListImage {
  u32 first;
  u16 depth;
  u16 sequence;

  static SListImage From(u64 value) noexcept {
    return {static_cast<u32>(value >> 32), static_cast<u16>(value >> 16), static_cast<u16>(value)};
  }
  u64 Value() const noexcept { return (u64{first} << 32) | (u64{depth} << 16) | sequence; }
};

u32 InterlockedPushEntrySList(GuestPtr<X_SLIST_HEADER> header, u32 entry) {
  u8* const membase = CallingAddressSpace().GetVirtualMembase();
  u64 seen = GuestAtomicLoad<u64>(header.get());
  for (;;) {
    const SListImage old = SListImage::From(seen);
    // Other threads may still read this link through a header they saw before.
    GuestAtomicStore<u32>(membase + entry, old.first, std::memory_order_relaxed);
    const SListImage pushed{entry, static_cast<u16>(old.depth + 1), static_cast<u16>(old.sequence + 1)};
    if (GuestCompareExchange<u64>(header.get(), seen, pushed.Value())) return old.first;
  }
}

u32 InterlockedPopEntrySList(GuestPtr<X_SLIST_HEADER> header) {
  u8* const membase = CallingAddressSpace().GetVirtualMembase();
  u64 seen = GuestAtomicLoad<u64>(header.get());
  for (;;) {
    const SListImage old = SListImage::From(seen);
    if (old.first == 0) return 0;
    const u32 next = GuestAtomicLoad<u32>(membase + old.first, std::memory_order_relaxed);
    const SListImage popped{next, static_cast<u16>(old.depth - 1), old.sequence};
    if (GuestCompareExchange<u64>(header.get(), seen, popped.Value())) return old.first;
  }
}

u32 InterlockedFlushSList(GuestPtr<X_SLIST_HEADER> header) {
  u64 seen = GuestAtomicLoad<u64>(header.get());
  while (!GuestCompareExchange<u64>(header.get(), seen, 0)) {
  }
  return SListImage::From(seen).first;
}

}  // namespace
}  // namespace kiv::kernel::xboxkrnl

KIV_WRAPPED_EXPORT(InterlockedPushEntrySList, kiv::kernel::xboxkrnl::InterlockedPushEntrySList)
KIV_WRAPPED_EXPORT(InterlockedPopEntrySList, kiv::kernel::xboxkrnl::InterlockedPopEntrySList)
KIV_WRAPPED_EXPORT(InterlockedFlushSList, kiv::kernel::xboxkrnl::InterlockedFlushSList)
