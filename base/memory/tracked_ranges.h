#pragma once
// The registry behind the memory functions: every mapped view and every fixed allocation, each
// with a protection shadow of one byte per host page. Internal to base/memory.
#include <cstdint>
#include <mutex>

#include "base/memory/page_access.h"
#include "base/types.h"

namespace kiv::memory::detail {

struct TrackedRange {
  uintptr_t begin = 0;
  uintptr_t end = 0;
  // One byte per host page: 0 while the page keeps the range's initial access, else 0x80 | access.
  // The array is lazily backed zero memory, so untouched pages cost nothing.
  u8* shadow = nullptr;
  u64 shadow_bytes = 0;
  PageAccess initial = PageAccess::kNoAccess;
  bool owned = false;  // made by AllocFixed, unmapped by DeallocFixed
};

// The host's page size, whatever a test forced GetPageSize to.
u64 HostPageSize() noexcept;

int ToProt(PageAccess access) noexcept;

std::mutex& TrackedRangesMutex() noexcept;

// The range that holds all of [begin, begin + length), or null. Caller holds the mutex.
TrackedRange* FindTrackedRange(uintptr_t begin, u64 length) noexcept;
bool OverlapsTrackedRange(uintptr_t begin, u64 length) noexcept;
bool AddTrackedRangeLocked(uintptr_t begin, u64 length, PageAccess initial, bool owned) noexcept;
void RemoveTrackedRangeLocked(TrackedRange& range) noexcept;
// Removes every range inside [begin, begin + length).
void RemoveTrackedRangesInLocked(uintptr_t begin, u64 length) noexcept;

PageAccess ShadowAccess(const TrackedRange& range, uintptr_t page_address) noexcept;

// Applies `access` to whole pages [first, first + bytes) of the range; skips the system call when
// every page already has it (unless forced). Reports the first page's previous access.
bool ProtectTrackedLocked(TrackedRange& range, uintptr_t first, u64 bytes, PageAccess access,
                          PageAccess* old_access, bool force = false) noexcept;

}  // namespace kiv::memory::detail
