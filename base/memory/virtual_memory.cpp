/*
 * Reserves, commits, releases and protects memory at fixed addresses by pairing host mapping calls
 * with the tracked-range table. Each operation finds the single range that holds its span and
 * updates host and shadow under one hold of the table's mutex. The page size override changes only
 * what GetPageSize and GetAllocationGranularity report; the arithmetic here uses the real host
 * page size.
 */
#include "base/memory/virtual_memory.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "base/memory/tracked_ranges.h"

namespace kiv::memory {
namespace {

std::atomic<u32> g_page_size_override{0};
std::atomic<u32> g_injected_alloc_failures{0};

// A failed exchange reloads `left`, so racing callers each take a separate failure and the count
// can't drop below 0. After a count of 2, two calls return true and the third false.
bool TakeInjectedFailure() noexcept {
  u32 left = g_injected_alloc_failures.load(std::memory_order_relaxed);
  while (left != 0) {
    if (g_injected_alloc_failures.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

// The granule must be a power of two: with 0x1000, 0x1001 becomes 0x2000 and 0x2000 stays.
u64 RoundUp(u64 value, u64 granule) noexcept { return (value + granule - 1) & ~(granule - 1); }

}  // namespace

u32 GetPageSize() noexcept {
  const u32 forced = g_page_size_override.load(std::memory_order_relaxed);
  return forced ? forced : static_cast<u32>(detail::HostPageSize());
}

// Linux maps at page granularity; there is no coarser allocation unit.
u32 GetAllocationGranularity() noexcept { return GetPageSize(); }

void OverridePageSizeForTesting(u32 page_size) noexcept {
  g_page_size_override.store(page_size, std::memory_order_relaxed);
}

void FailAllocFixedForTesting(u32 count) noexcept {
  g_injected_alloc_failures.store(count, std::memory_order_relaxed);
}

void* AllocFixed(void* address, u64 length, AllocationType type, PageAccess access) noexcept {
  // Taken before the arguments are checked, so an invalid call also uses up one injected failure.
  if (TakeInjectedFailure()) return nullptr;
  const u64 page = detail::HostPageSize();
  const auto begin = reinterpret_cast<uintptr_t>(address);
  if (length == 0 || begin % page != 0) return nullptr;
  length = RoundUp(length, page);
  const bool commit = (static_cast<u8>(type) & static_cast<u8>(AllocationType::kCommit)) != 0;
  const bool reserve = (static_cast<u8>(type) & static_cast<u8>(AllocationType::kReserve)) != 0;

  std::lock_guard lock(detail::TrackedRangesMutex());
  if (detail::TrackedRange* range = detail::FindTrackedRange(begin, length)) {
    if (commit && !detail::ProtectTrackedLocked(*range, begin, length, access, nullptr)) return nullptr;
    return address;
  }
  // A span that lies only partly in a tracked range ends here: with 0x10000 to 0x14000 tracked, a
  // request for 0x2000 bytes at 0x13000 fails.
  if (detail::OverlapsTrackedRange(begin, length) || !reserve) return nullptr;

  // Fresh memory: never placed over an existing mapping, and nothing is backed until touched.
  const PageAccess initial = commit ? access : PageAccess::kNoAccess;
  // Reserve-only memory has kNoAccess as its initial access, so its zero shadow bytes read as
  // inaccessible until a commit. The check above knows only tracked ranges; MAP_FIXED_NOREPLACE
  // also refuses mappings made elsewhere.
  void* mapped = ::mmap(address, length, detail::ToProt(initial),
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  if (mapped != address) {  // an old kernel took the address as a hint only
    ::munmap(mapped, length);
    return nullptr;
  }
  // Without a table entry no later call could find or release the mapping, so it is undone.
  if (!detail::AddTrackedRangeLocked(begin, length, initial, /*owned=*/true)) {
    ::munmap(mapped, length);
    return nullptr;
  }
  return address;
}

bool DeallocFixed(void* address, u64 length, DeallocationType type) noexcept {
  const u64 page = detail::HostPageSize();
  const auto begin = reinterpret_cast<uintptr_t>(address);
  std::lock_guard lock(detail::TrackedRangesMutex());
  // Only the start address has to be tracked at this point; each branch below checks the extent by
  // its own rule.
  detail::TrackedRange* range = detail::FindTrackedRange(begin, 1);
  if (!range) return false;
  if (type == DeallocationType::kRelease) {
    if (!range->owned) return true;  // view memory goes with its view
    // Only a whole allocation can be released: for one of 0x3000 bytes, lengths 0, 0x2001 and
    // 0x3000 pass with 4 KiB pages, while 0x2000 fails.
    if (begin != range->begin || (length != 0 && RoundUp(length, page) != range->end - range->begin)) {
      return false;
    }
    // Copied first, because the removal overwrites the entry that `range` points at.
    const uintptr_t start = range->begin;
    const u64 size = range->end - range->begin;
    detail::RemoveTrackedRangeLocked(*range);
    return ::munmap(reinterpret_cast<void*>(start), size) == 0;
  }
  // Widens to every page touched: 0x1000 bytes at 0x10800 cover 0x10000 to 0x12000. Length 0
  // reaches to the end of the range.
  const uintptr_t first = begin & ~(page - 1);
  const u64 bytes = length == 0 ? range->end - first : RoundUp(begin + length, page) - first;
  if (first + bytes > range->end) return false;
  // Access goes before the pages do. An owned page that was given back reads as zeros once it is
  // committed again.
  if (!detail::ProtectTrackedLocked(*range, first, bytes, PageAccess::kNoAccess, nullptr)) return false;
  // Private memory gives its pages back; shared views keep their bytes, which other views alias.
  if (range->owned) ::madvise(reinterpret_cast<void*>(first), bytes, MADV_DONTNEED);
  return true;
}

namespace {

bool ProtectPages(void* address, u64 length, PageAccess access, PageAccess* old_access, bool force) noexcept {
  if (length == 0) return false;
  const u64 page = detail::HostPageSize();
  const auto raw = reinterpret_cast<uintptr_t>(address);
  const uintptr_t first = raw & ~(page - 1);
  // Two bytes at 0x10FFF straddle a boundary, so both 4 KiB pages from 0x10000 change.
  const u64 bytes = RoundUp(raw + length, page) - first;
  std::lock_guard lock(detail::TrackedRangesMutex());
  detail::TrackedRange* range = detail::FindTrackedRange(first, bytes);
  return range && detail::ProtectTrackedLocked(*range, first, bytes, access, old_access, force);
}

}  // namespace

bool Protect(void* address, u64 length, PageAccess access, PageAccess* old_access) noexcept {
  return ProtectPages(address, length, access, old_access, false);
}

bool ReapplyProtect(void* address, u64 length, PageAccess access) noexcept {
  return ProtectPages(address, length, access, nullptr, true);
}

PageAccess QueryAccess(const void* address) noexcept {
  const auto raw = reinterpret_cast<uintptr_t>(address) & ~(uintptr_t{detail::HostPageSize()} - 1);
  std::lock_guard lock(detail::TrackedRangesMutex());
  const detail::TrackedRange* range = detail::FindTrackedRange(raw, 1);
  // kNoAccess can thus mean either an untracked address or a tracked page without access.
  return range ? detail::ShadowAccess(*range, raw) : PageAccess::kNoAccess;
}

}  // namespace kiv::memory
