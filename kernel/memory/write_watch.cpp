/*
 * Keeps one watch bit per host page in each physical view and lowers the host access of pages
 * whose next write must be noticed. Enabling a watch goes to three views, each clipping the
 * physical range to its own window. A trigger finds the watched pages under a write, runs the
 * registered callbacks, may reopen the pages, and then clears their bits. The callback list, the
 * bits and the host protection change together under the host-page reconcile lock.
 */
#include "kernel/memory/write_watch.h"

#include <algorithm>

#include "base/memory/virtual_memory.h"
#include "kernel/log_categories.h"
#include "kernel/memory/address_space.h"

namespace kiv::kernel {
namespace {

constexpr u32 kWidenBlockMask = 0x3FFFFF;  // 4 MiB

// Page k lives in word k / 64 at bit k % 64, so page 70 is bit 6 of word 1. The index is not
// checked here; callers clamp it to the host page count first.
bool TestBit(const std::vector<u64>& bits, u32 k) { return (bits[k / 64] >> (k % 64)) & 1; }
void SetBit(std::vector<u64>& bits, u32 k) { bits[k / 64] |= u64{1} << (k % 64); }
void ClearBit(std::vector<u64>& bits, u32 k) { bits[k / 64] &= ~(u64{1} << (k % 64)); }

}  // namespace

// `length` must not be 0, or `last` falls before `first`. Touched 0x401000 to 0x401FFF with an
// answer of 0x3FF000 to 0x40FFFF gives 0x400000 to 0x40FFFF: the start stops at the block edge,
// the end follows the answer. The inner min and max keep the touched pages inside the result even
// when the answers miss them.
std::pair<u32, u32> WidenUnwatchRange(u32 first, u32 length, u32 invalidated_start, u32 invalidated_end) noexcept {
  const u32 last = first + length - 1;
  const u32 low = std::max(first & ~kWidenBlockMask, std::min(invalidated_start, first));
  const u32 high = std::min(last | kWidenBlockMask, std::max(invalidated_end, last));
  return {low, high};
}

// ---- the address space's callback registry ----

void* GuestAddressSpace::RegisterPhysicalMemoryInvalidationCallback(PhysicalInvalidationCallback callback,
                                                                   void* context) {
  auto* record = new PhysicalInvalidationRecord{callback, context};
  HostPageReconcileLock lock(reconcile_mutex_);
  invalidation_callbacks_.push_back(record);
  // The record's own address is the handle, so it has to stay put until it is unregistered.
  return record;
}

void GuestAddressSpace::UnregisterPhysicalMemoryInvalidationCallback(void* handle) {
  PhysicalInvalidationRecord* removed = nullptr;
  {
    HostPageReconcileLock lock(reconcile_mutex_);
    auto it = std::find(invalidation_callbacks_.begin(), invalidation_callbacks_.end(), handle);
    // A handle that is not in the list, such as null or one already removed, is ignored without
    // being dereferenced.
    if (it == invalidation_callbacks_.end()) return;
    removed = *it;
    invalidation_callbacks_.erase(it);
  }
  // Deleting is possible outside the lock because the record has left the list, and triggers walk
  // that list with the lock held.
  delete removed;
}

void GuestAddressSpace::FreeInvalidationCallbacks() noexcept {
  HostPageReconcileLock lock(reconcile_mutex_);
  for (PhysicalInvalidationRecord* record : invalidation_callbacks_) delete record;
  invalidation_callbacks_.clear();
}

void GuestAddressSpace::EnablePhysicalMemoryAccessCallbacks(u32 physical_start, u32 length, bool watch,
                                                            bool no_access) {
  heap_a0000000_.EnableAccessCallbacks(physical_start, length, watch, no_access);
  heap_c0000000_.EnableAccessCallbacks(physical_start, length, watch, no_access);
  heap_e0000000_.EnableAccessCallbacks(physical_start, length, watch, no_access);
}

HostPageReconcileLock GuestAddressSpace::LockWatches() { return HostPageReconcileLock(reconcile_mutex_); }

// ---- one physical view ----

// The guest access of host page k: from the protect of the heap page under it when heap pages are
// at least host pages, else from every heap page it covers.
memory::PageAccess PhysicalHeap::WatchGuestAccess(u32 host_page_index, bool watch_aware) const {
  if (page_size_ >= host_page_size_) {
    u32 protect = 0;
    QueryProtect(heap_base_ + host_page_index * host_page_size_, &protect);
    return ToPageAccess(protect);
  }
  // Heap pages smaller than a host page share its protection, so the answer must cover them
  // together. Enabling asks for the watch-aware access; reopening asks for the guest's access,
  // because the watch bit is still set at that point.
  return watch_aware ? GetHostPageAccess(host_page_index) : GetHostPageGuestAccess(host_page_index);
}

void PhysicalHeap::EnableAccessCallbacks(u32 physical_start, u32 length, bool watch, bool no_access) {
  // `no_access` only selects how far a newly watched page is lowered.
  if (!watch && !no_access) return;
  const u64 window_begin = PhysicalOffset();
  const u64 window_end = window_begin + heap_size_;
  const u64 begin = std::max<u64>(physical_start, window_begin);
  const u64 end = std::min<u64>(u64{physical_start} + length, window_end);
  if (begin >= end || host_page_count_ == 0) return;

  const u64 host_page = host_page_size_;
  const u32 first = static_cast<u32>((begin - window_begin) / host_page);
  // Any page partly inside the range is included. With a window starting at 0x1000 and 4 KiB host
  // pages, physical 0x3800 to 0x47FF covers pages 2 and 3.
  const u32 last = std::min<u32>(static_cast<u32>((end - 1 - window_begin) / host_page), host_page_count_ - 1);
  const memory::PageAccess lowered = no_access ? memory::PageAccess::kNoAccess : memory::PageAccess::kReadOnly;

  HostPageReconcileLock lock(address_space_->HostPageReconcileMutexRef());
  u32 run_first = 0;
  u32 run_length = 0;
  // Neighbouring pages are gathered into a run and lowered with one host call; whatever interrupts
  // the run must close it first.
  auto close_run = [&] {
    if (run_length) {
      memory::Protect(TranslateAddress(heap_base_ + run_first * host_page_size_), u64{run_length} * host_page, lowered);
    }
    run_length = 0;
  };
  for (u32 k = first; k <= last; ++k) {
    const u64 offset = u64{k} * host_page;
    const u64 heap_page = offset >> page_shift_;
    if (heap_page >= GetTotalPageCount()) {
      log::Write(g_system_log, log::kError, "Access callback page OOB: system_page={} guest_page={} offset=0x{:X}", k,
                 heap_page, offset);
      close_run();
      continue;
    }
    // Only pages the guest can write now are watched. One that already has its bit is skipped and
    // keeps the protection its first watch gave it.
    if (watch && WatchGuestAccess(k, true) == memory::PageAccess::kReadWrite && !TestBit(write_watch_bits_, k)) {
      SetBit(write_watch_bits_, k);
      if (!run_length) run_first = k;
      ++run_length;
    } else {
      close_run();
    }
  }
  close_run();
}

bool PhysicalHeap::TriggerCallbacks(u32 address, u32 length, bool write, bool exact, bool restore_host_access) {
  HostPageReconcileLock lock(address_space_->HostPageReconcileMutexRef());
  return TriggerCallbacksLocked(address, length, write, exact, restore_host_access);
}

// The caller must already hold the reconcile lock. True means that the write touched a watched
// page and the callbacks ran; false means that nothing was changed here.
bool PhysicalHeap::TriggerCallbacksLocked(u32 address, u32 length, bool write, bool exact, bool restore_host_access) {
  if (!write) return false;
  const u64 view_begin = std::max<u64>(address, heap_base_);
  const u64 view_end = std::min<u64>(u64{address} + length, u64{heap_base_} + heap_size_);
  if (view_begin >= view_end || host_page_count_ == 0) return false;

  const u64 host_page = host_page_size_;
  const u32 first = static_cast<u32>((view_begin - heap_base_) / host_page);
  const u32 last = std::min<u32>(static_cast<u32>((view_end - 1 - heap_base_) / host_page), host_page_count_ - 1);
  bool watched = false;
  // A single watched page is enough to report the whole touched range.
  for (u32 k = first; k <= last && !watched; ++k) watched = TestBit(write_watch_bits_, k);
  if (!watched) return false;

  // The touched pages in physical terms.
  const u64 touched_begin = u64{first} * host_page;
  // The view may end inside its last host page, so the reported range stops at the heap's end.
  const u64 touched_end = std::min<u64>(u64{last + 1} * host_page, heap_size_);
  const u32 physical_first = static_cast<u32>(touched_begin + PhysicalOffset());
  const u32 physical_length = static_cast<u32>(touched_end - touched_begin);

  u32 unwatch_first = first;
  u32 unwatch_last = last;
  const auto& callbacks = address_space_->InvalidationCallbacksLocked();
  // Here the listeners' answers are dropped, and exactly the touched pages lose their watch.
  if (exact || !restore_host_access) {
    for (const PhysicalInvalidationRecord* record : callbacks) {
      record->callback(record->context, physical_first, physical_length, true);
    }
  } else {
    // With no listener registered these bounds stay fully open, so the unwatched range grows to
    // the edges of the 4 MiB block.
    u32 invalidated_start = 0;
    u32 invalidated_end = 0xFFFFFFFF;
    bool answered = false;
    for (const PhysicalInvalidationRecord* record : callbacks) {
      const auto [start, range_length] = record->callback(record->context, physical_first, physical_length, false);
      // The end is inclusive and computed in 64 bits, then capped at 0xFFFFFFFF. An answer of
      // length 0 counts as the single address `start`.
      const u64 end64 = range_length ? u64{start} + range_length - 1 : start;
      const u32 end = end64 > 0xFFFFFFFF ? 0xFFFFFFFF : static_cast<u32>(end64);
      // The first answer replaces the open bounds; later ones can only narrow them, so a page one
      // listener still relies on is not unwatched for another's sake, unless it was touched.
      invalidated_start = answered ? std::max(invalidated_start, start) : start;
      invalidated_end = answered ? std::min(invalidated_end, end) : end;
      answered = true;
    }
    const auto [low, high] = WidenUnwatchRange(physical_first, physical_length, invalidated_start, invalidated_end);
    // Back into host pages of this view, clamped to it.
    const u64 offset = PhysicalOffset();
    // The widened range can begin before this view's window, where the subtraction would wrap, so
    // such addresses map to page 0.
    unwatch_first = low <= offset ? 0 : static_cast<u32>(std::min<u64>((low - offset) / host_page, host_page_count_ - 1));
    unwatch_last = high < offset ? 0 : static_cast<u32>(std::min<u64>((high - offset) / host_page, host_page_count_ - 1));
  }

  // Access is restored before the bits are cleared, because the loop uses them to tell which pages
  // were lowered by a watch.
  if (restore_host_access) {
    u32 run_first = 0;
    u32 run_length = 0;
    auto close_run = [&] {
      // A failing host protection change is ignored: the page faults again and is retried.
      if (run_length) {
        memory::Protect(TranslateAddress(heap_base_ + run_first * host_page_size_), u64{run_length} * host_page,
                        memory::PageAccess::kReadWrite);
      }
      run_length = 0;
    };
    for (u32 k = unwatch_first; k <= unwatch_last; ++k) {
      // A page that the guest may no longer write stays closed on the host, although its bit is
      // cleared below.
      if (TestBit(write_watch_bits_, k) && WatchGuestAccess(k, false) == memory::PageAccess::kReadWrite) {
        if (!run_length) run_first = k;
        ++run_length;
      } else {
        close_run();
      }
    }
    close_run();
  }
  // Bits are cleared even when host access was not restored, so a later write there runs no
  // callbacks until the page is watched again.
  for (u32 k = unwatch_first; k <= unwatch_last; ++k) ClearBit(write_watch_bits_, k);
  return true;
}

}  // namespace kiv::kernel
