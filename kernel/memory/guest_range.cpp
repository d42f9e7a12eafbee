/*
 * Decides whether host code may touch a range of guest memory and turns the range into a host
 * pointer or an error. FindGuestRange does the virtual-address checks from cheap to costly and
 * leaves a small failure record, which GuestRangeError turns into text only when needed.
 * CheckGuestRange joins the two, while CheckPhysicalRange checks against the physical heap and
 * words its own errors. Both end in the same scan of page records. No lock is held here, so an
 * answer describes the pages only as they were when read.
 */
#include "kernel/memory/guest_range.h"

#include <fmt/format.h>

#include "kernel/memory/address_space.h"

namespace kiv::kernel {
namespace detail {
namespace {

enum RangeCheck : u8 { kWraps = 1, kNoHeap, kCrossesHeapEnd, kPageAccess };

[[gnu::cold, gnu::noinline]] u8* Fail(GuestRangeFailure* failure, RangeCheck check, u32 address) noexcept {
  failure->check = check;
  failure->address = address;
  return nullptr;
}

// The first page of [address, end) whose record lacks the access, or kAllPagesAllow. The range lies
// inside the heap, so the records are read directly (the unlocked read that QueryProtect makes).
constexpr u64 kAllPagesAllow = ~u64{0};
// The range must not be empty: callers return early for length 0, because end - 1 would then name
// the byte before the range. The 64-bit result keeps kAllPagesAllow distinct from every guest
// address.
u64 FirstPageLacking(const BaseHeap& heap, u32 address, u64 end, GuestAccess access) noexcept {
  // Writing needs the read bit as well: a write-only protect gives the host page no access at all
  // (ToPageAccess), so a span it passed would fault on its first store.
  const u32 needed = access == GuestAccess::kWrite ? kProtectRead | kProtectWrite : static_cast<u32>(access);
  const u32 heap_base = heap.GetHeapBase();
  const u32 shift = heap.GetPageShift();
  // Taken from the last byte, so a range ending on a page boundary does not pull in the next page.
  // With 64 KiB pages, offset 0xFFFF with length 1 scans page 0 only; length 2 scans pages 0 and
  // 1.
  const u32 last = static_cast<u32>((end - 1 - heap_base) >> shift);
  for (u32 page = (address - heap_base) >> shift; page <= last; ++page) {
    if ((heap.GetPageRecord(page).CurrentProtect() & needed) != needed) [[unlikely]] {
      return heap_base + (u64{page} << shift);
    }
  }
  return kAllPagesAllow;
}

}  // namespace

u8* FindGuestRange(const GuestAddressSpace& space, u32 address, u32 length, GuestAccess access,
                   GuestRangeFailure* failure) noexcept {
  const u64 end = u64{address} + length;
  // The sum is 64-bit, so a range may end exactly at 4 GiB: 0xFFFFFFFF with length 1 passes, with
  // length 2 it fails.
  if (end > 0x1'0000'0000) [[unlikely]] return Fail(failure, kWraps, address);
  const BaseHeap* heap = space.LookupHeap(address);
  if (!heap) [[unlikely]] return Fail(failure, kNoHeap, address);
  const u32 heap_base = heap->GetHeapBase();
  if (end > u64{heap_base} + heap->GetHeapSize()) [[unlikely]] return Fail(failure, kCrossesHeapEnd, address);
  u8* host = space.GetVirtualMembase() + address;
  // An empty range still needs an address inside a heap, but no page access.
  if (length == 0) return host;
  const u64 lacking = FirstPageLacking(*heap, address, end, access);
  if (lacking != kAllPagesAllow) [[unlikely]] return Fail(failure, kPageAccess, static_cast<u32>(lacking));
  return host;
}

Error GuestRangeError(const GuestRangeFailure& failure, u32 address, u32 length) {
  switch (failure.check) {
    case kWraps:
      return Error(2, fmt::format("guest range 0x{:08X} length {} wraps the address space", address, length));
    case kNoHeap:
      return Error(2, fmt::format("guest address 0x{:08X} is in no heap", address));
    case kCrossesHeapEnd:
      return Error(2, fmt::format("guest range 0x{:08X} length {} crosses the end of its heap", address, length));
    default:
      // Names the failing page, which may start below the requested address, rather than the
      // caller's range.
      return Error(2, fmt::format("guest page 0x{:08X} is not mapped with the needed access", failure.address));
  }
}

// The address must lie in a heap, as the lookup result is used unchecked. The page is not examined
// again; an offset of 0x12345 with 64 KiB pages is reported as offset 0x10000.
Error GuestPageAccessError(const GuestAddressSpace& space, u32 address) {
  const BaseHeap* heap = space.LookupHeap(address);
  const u32 page_size = heap->GetPageSize();
  const u32 page = heap->GetHeapBase() + ((address - heap->GetHeapBase()) & ~(page_size - 1));
  return GuestRangeError(GuestRangeFailure{kPageAccess, page}, page, 0);
}

}  // namespace detail

std::expected<std::span<u8>, Error> CheckPhysicalRange(const GuestAddressSpace& space, u32 address, u32 length,
                                                       GuestAccess access) {
  constexpr u32 kPhysicalMask = 0x1FFFFFFF;
  // Drops the top three bits, so 0xA0001000 and 0x00001000 name the same physical byte.
  const u32 physical = address & kPhysicalMask;
  const u64 end = u64{physical} + length;
  if (end > u64{kPhysicalMask} + 1) [[unlikely]] {
    return std::unexpected(
        Error(2, fmt::format("physical range 0x{:08X} length {} passes the end of physical memory", physical, length)));
  }
  u8* host = space.GetPhysicalMembase() + physical;
  if (length != 0) {
    const u64 lacking = detail::FirstPageLacking(*space.GetPhysicalHeap(), physical, end, access);
    if (lacking != detail::kAllPagesAllow) [[unlikely]] {
      return std::unexpected(Error(2, fmt::format("physical page 0x{:08X} is not mapped with the needed access", lacking)));
    }
  }
  return std::span<u8>(host, length);
}

std::expected<std::span<u8>, Error> CheckGuestRange(const GuestAddressSpace& space, u32 address, u32 length,
                                                    GuestAccess access) {
  detail::GuestRangeFailure failure;
  u8* host = detail::FindGuestRange(space, address, length, access, &failure);
  if (!host) [[unlikely]] return std::unexpected(detail::GuestRangeError(failure, address, length));
  return std::span<u8>(host, length);
}

}  // namespace kiv::kernel
