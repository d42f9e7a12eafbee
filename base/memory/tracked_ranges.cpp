/*
 * Keeps a fixed table of address ranges, each with an anonymous mapping holding one byte of
 * recorded access per host page. The first g_range_count entries are in use, in no particular
 * order, and lookups scan them. Callers hold TrackedRangesMutex from a lookup until they finish
 * with the pointer it returned, because a removal moves entries.
 */
#include "base/memory/tracked_ranges.h"

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstring>

namespace kiv::memory::detail {
namespace {

// A process has a handful of these (one address space's views and guard); the fixed table keeps
// the lookup allocation-free.
constexpr size_t kMaxTrackedRanges = 64;
std::array<TrackedRange, kMaxTrackedRanges> g_ranges;
size_t g_range_count = 0;

// Keeps a stored access non-zero whatever its enum value, so it can't be taken for the 0 that
// means "initial".
constexpr u8 kExplicit = 0x80;

PageAccess DecodeShadow(const TrackedRange& range, u8 byte) noexcept {
  return byte ? static_cast<PageAccess>(byte & ~kExplicit) : range.initial;
}

}  // namespace

u64 HostPageSize() noexcept {
  static const u64 size = static_cast<u64>(::sysconf(_SC_PAGESIZE));
  return size;
}

int ToProt(PageAccess access) noexcept {
  switch (access) {
    case PageAccess::kReadOnly: return PROT_READ;
    case PageAccess::kReadWrite: return PROT_READ | PROT_WRITE;
    case PageAccess::kNoAccess: break;
  }
  return PROT_NONE;
}

std::mutex& TrackedRangesMutex() noexcept {
  static std::mutex mutex;
  return mutex;
}

TrackedRange* FindTrackedRange(uintptr_t begin, u64 length) noexcept {
  for (size_t i = 0; i < g_range_count; ++i) {
    TrackedRange& r = g_ranges[i];
    // Comparing length with the room left avoids computing begin + length, which could wrap. In a
    // range 0x10000 to 0x14000, begin 0x13000 fits with length 0x1000 but not 0x2000.
    if (begin >= r.begin && begin < r.end && length <= r.end - begin) return &r;
  }
  return nullptr;
}

bool OverlapsTrackedRange(uintptr_t begin, u64 length) noexcept {
  for (size_t i = 0; i < g_range_count; ++i) {
    const TrackedRange& r = g_ranges[i];
    if (begin < r.end && r.begin < begin + length) return true;
  }
  return false;
}

bool AddTrackedRangeLocked(uintptr_t begin, u64 length, PageAccess initial, bool owned) noexcept {
  if (g_range_count == kMaxTrackedRanges) return false;
  const u64 pages = length / HostPageSize();
  // Rounds the shadow up to whole pages: with 4 KiB pages, 4096 tracked pages need 0x1000 bytes
  // and 4097 need 0x2000.
  const u64 shadow_bytes = (pages + HostPageSize() - 1) & ~(HostPageSize() - 1);
  void* shadow = ::mmap(nullptr, shadow_bytes, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (shadow == MAP_FAILED) return false;
  g_ranges[g_range_count++] = {begin, begin + length, static_cast<u8*>(shadow), shadow_bytes, initial, owned};
  return true;
}

void RemoveTrackedRangeLocked(TrackedRange& range) noexcept {
  ::munmap(range.shadow, range.shadow_bytes);
  // The last entry fills the hole, so earlier pointers to either entry are stale after this.
  range = g_ranges[--g_range_count];
  g_ranges[g_range_count] = {};
}

void RemoveTrackedRangesInLocked(uintptr_t begin, u64 length) noexcept {
  for (size_t i = 0; i < g_range_count;) {
    TrackedRange& r = g_ranges[i];
    if (r.begin >= begin && r.end - begin <= length) {
      RemoveTrackedRangeLocked(r);  // the last entry moved here: look at index i again
    } else {
      ++i;
    }
  }
}

PageAccess ShadowAccess(const TrackedRange& range, uintptr_t page_address) noexcept {
  return DecodeShadow(range, range.shadow[(page_address - range.begin) / HostPageSize()]);
}

bool ProtectTrackedLocked(TrackedRange& range, uintptr_t first, u64 bytes, PageAccess access,
                          PageAccess* old_access, bool force) noexcept {
  const u64 page = HostPageSize();
  const u64 first_index = (first - range.begin) / page;
  const u64 count = bytes / page;
  // Read before the shadow changes, and reported even if mprotect then fails.
  if (old_access) *old_access = ShadowAccess(range, first);

  const u8 stored = access == range.initial ? 0 : static_cast<u8>(kExplicit | static_cast<u8>(access));
  u8* shadow = range.shadow + first_index;
  bool unchanged = !force;
  // One page that differs is enough to send the whole span to mprotect.
  for (u64 i = 0; i < count && unchanged; ++i) unchanged = DecodeShadow(range, shadow[i]) == access;
  if (unchanged) return true;
  if (::mprotect(reinterpret_cast<void*>(first), bytes, ToProt(access)) != 0) return false;
  // Reached only once the host accepted the change, so a failed call leaves the records as they
  // were.
  std::memset(shadow, stored, count);
  return true;
}

}  // namespace kiv::memory::detail
