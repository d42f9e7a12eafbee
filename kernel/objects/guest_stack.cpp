/*
 * Sizes, lays out and frees the memory of a guest thread's stack. One heap range holds, from low
 * to high, the guard, the stack and the TLS area, so its base address alone is enough to release
 * all three. AllocateGuestStack reserves the whole range first and then commits it in two parts,
 * and FreeGuestStack takes back the base it returned.
 */
#include "kernel/objects/guest_stack.h"

#include "base/log.h"
#include "kernel/log_categories.h"
#include "kernel/memory/address_space.h"
#include "kernel/memory/base_heap.h"
#include "kernel/memory/heap_types.h"

namespace kiv::kernel {
namespace {

constexpr u32 kStackRegionLow = 0x70000000;
constexpr u32 kStackRegionHigh = 0x7F000000;
constexpr u32 kReserve = 1, kCommit = 2, kChargeBudget = 4;

constexpr u32 RoundUp(u32 value, u32 granule) noexcept { return (value + granule - 1) & ~(granule - 1); }

Error NoMemory() { return Error(2, "the guest stack could not be allocated", 0xC0000017); }

}  // namespace

u32 ComputeStackSize(u32 requested, u32 default_size, u32 minimum) noexcept {
  u32 size = requested != 0 ? requested : default_size != 0 ? default_size : 0x10000;
  size = RoundUp(size, 0x1000);
  return size <= minimum ? minimum : size;
}

u32 RoundTLSSlotCount(u32 count) noexcept {
  if (count > kMaximumTLSSlots) {
    log::Write(g_system_log, log::kError, "TLS slot count {} exceeds the {} slot process bitmap", count,
               kMaximumTLSSlots);
    return kMaximumTLSSlots;
  }
  return RoundUp(count, 4);
}

std::expected<GuestStack, Error> AllocateGuestStack(GuestAddressSpace* space, u32 stack_size, u32 tls_bytes,
                                                    bool guest) {
  const u32 stack_bytes = stack_size == 0 ? 0x1000 : RoundUp(stack_size, 0x1000);
  const u32 tls = RoundUp(tls_bytes, 16);
  // Summed in 64 bits so that a large request cannot wrap before the range check. The body fills
  // whole 64 KiB units: a 0x4000 stack with 0x100 bytes of TLS gives 0x10000, or 0x20000 with the
  // guard.
  const u64 body_wide = (u64{stack_bytes} + tls + 0xFFFF) & ~u64{0xFFFF};
  if (body_wide + kGuestStackGuard > kStackRegionHigh - kStackRegionLow) return std::unexpected(NoMemory());
  const u32 body = static_cast<u32>(body_wide);
  const u32 total = body + kGuestStackGuard;

  BaseHeap* heap = space ? space->LookupHeap(kStackRegionLow) : nullptr;
  if (heap == nullptr) return std::unexpected(NoMemory());
  u32 base = 0;
  if (!heap->AllocRange(kStackRegionLow, kStackRegionHigh - 1, total, 0x10000, kReserve, kProtectRead | kProtectWrite,
                        false, &base)) {
    return std::unexpected(NoMemory());
  }
  const u32 commit_type = guest ? kCommit | kChargeBudget : kCommit;
  // The guard is committed before its access is taken away, and its commit does not carry the
  // budget flag.
  const bool made = heap->AllocFixed(base, kGuestStackGuard, 0x10000, kCommit, kProtectRead | kProtectWrite) &&
                    heap->Protect(base, kGuestStackGuard, 0) &&
                    heap->AllocFixed(base + kGuestStackGuard, body, 0x10000, commit_type, kProtectRead | kProtectWrite);
  if (!made) {
    heap->Release(base);
    return std::unexpected(NoMemory());
  }
  GuestStack stack{base, 0, base + total - tls};
  // Rounding can leave a gap between guard and limit: with the sizes above, top is base + 0x1FF00
  // and limit is base + 0x1BF00. The fill covers that gap too.
  stack.limit = stack.top - stack_bytes;
  space->Fill(base + kGuestStackGuard, stack.top - (base + kGuestStackGuard), 0xBE);
  return stack;
}

void FreeGuestStack(GuestAddressSpace* space, u32 base) {
  if (base == 0 || space == nullptr) return;
  if (BaseHeap* heap = space->LookupHeap(base)) heap->Release(base);
}

}  // namespace kiv::kernel
