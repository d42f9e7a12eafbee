/*
 * Measures a guest string with one memchr per 4096-byte page, asking the heap about each new page
 * before touching it. The result points straight into guest memory, so it is good only while that
 * memory stays readable and unchanged.
 */
#include "kernel/exports/guest_c_string.h"

#include <algorithm>
#include <cstring>

#include "kernel/memory/address_space.h"
#include "kernel/memory/base_heap.h"
#include "kernel/memory/heap_types.h"

namespace kiv::kernel {
namespace {

constexpr u64 kScanPage = 4096;

bool Readable(GuestAddressSpace& space, u32 address) noexcept {
  const BaseHeap* heap = space.LookupHeap(address);
  u32 protect = 0;
  return heap != nullptr && heap->QueryProtect(address, &protect) && (protect & kProtectRead) != 0;
}

}  // namespace

std::optional<GuestCString> ReadGuestCString(GuestAddressSpaceView view, u32 address, u64 max_bytes) noexcept {
  if (address == 0 || view.space == nullptr || !Readable(*view.space, address)) return std::nullopt;
  const char* start = reinterpret_cast<const char*>(view.membase + address);
  u64 count = 0;
  while (count < max_bytes) {
    const u64 g = u64{address} + count;  // no wrap-around: past the top the scan ends
    if (g > 0xFFFFFFFFull) break;
    if (count > 0 && g % kScanPage == 0 && !Readable(*view.space, static_cast<u32>(g))) break;
    // Stops each search at the page end or the limit. From 0x10FF0 with 100 bytes allowed, the
    // first step is 16 bytes and the next, from 0x11000, is 84.
    const u64 step = std::min(kScanPage - g % kScanPage, max_bytes - count);
    if (const void* zero = std::memchr(start + count, 0, step)) {
      return GuestCString{start, static_cast<u64>(static_cast<const char*>(zero) - start), true};
    }
    count += step;
  }
  return GuestCString{start, count, false};
}

}  // namespace kiv::kernel
