#pragma once
// A page heap: one fixed range of guest addresses managed in pages of one size. It keeps a record
// per page, finds free runs for allocations, mirrors guest protection into host page protection
// and charges committed memory to the title budget.
//
// Operations report failure as false and log their reason on "system". The *Locked forms expect
// the caller to hold the host-page reconcile lock when the heap needs it; they take the heap
// mutex themselves.
#include <atomic>
#include <mutex>

#include "base/memory/page_access.h"
#include "base/types.h"
#include "kernel/memory/heap_types.h"
#include "kernel/memory/page_occupancy.h"
#include "kernel/memory/page_record.h"
#include "kernel/memory/reconcile_mutex.h"
#include "kernel/memory/zeroed_array.h"

namespace kiv::kernel {

class GuestAddressSpace;

class BaseHeap {
 public:
  BaseHeap() = default;
  BaseHeap(const BaseHeap&) = delete;
  BaseHeap& operator=(const BaseHeap&) = delete;
  virtual ~BaseHeap();

  // Gives every region's host memory back (DeallocFixed release of each region start).
  virtual void Dispose();
  virtual bool Alloc(u32 size, u32 alignment, u32 allocation_type, u32 protect, bool top_down, u32* out_address);
  virtual bool AllocFixed(u32 base_address, u32 size, u32 alignment, u32 allocation_type, u32 protect);
  virtual bool AllocRange(u32 low_address, u32 high_address, u32 size, u32 alignment, u32 allocation_type,
                          u32 protect, bool top_down, u32* out_address);
  // Like Alloc, but in the system range at the top of a virtual heap.
  virtual bool AllocSystemHeap(u32 size, u32 alignment, u32 allocation_type, u32 protect, bool top_down,
                               u32* out_address);
  virtual bool Decommit(u32 address, u32 size);
  virtual bool Release(u32 address, u32* out_size = nullptr);
  virtual bool Protect(u32 address, u32 size, u32 protect, u32* old_protect = nullptr);
  // Locked only when a heap page is smaller than a host page; otherwise an empty lock.
  virtual HostPageReconcileLock AcquireHostPageReconcileLock();
  virtual bool IsHostPageWriteWatched(u32 host_page_index) const;

  // Releases part of one region; what remains on either side stays allocated as its own region.
  bool ReleaseRange(u32 address, u32 size, u32* out_base = nullptr, u32* out_size = nullptr);

  bool AllocFixedLocked(u32 base_address, u32 size, u32 alignment, u32 allocation_type, u32 protect);
  bool AllocRangeLocked(u32 low_address, u32 high_address, u32 size, u32 alignment, u32 allocation_type,
                        u32 protect, bool top_down, u32* out_address);
  bool DecommitLocked(u32 address, u32 size);
  bool ReleaseLocked(u32 address, u32* out_size);
  bool ReleaseRangeLocked(u32 address, u32 size, u32* out_base, u32* out_size);
  bool ProtectLocked(u32 address, u32 size, u32 protect, u32* old_protect);
  bool CheckProtectRangeLocked(u32 address, u32 size);

  bool QueryRegionInfo(u32 address, HeapAllocation* out);
  bool QuerySize(u32 address, u32* out_size);
  // Reads the record without the heap mutex.
  bool QueryProtect(u32 address, u32* out_protect) const;
  memory::PageAccess QueryRangeAccess(u32 first_address, u32 last_address);

  // Host-page reconciliation: the access a host page should have from the heap pages it covers.
  memory::PageAccess GetHostPageAccess(u32 host_page_index) const;
  memory::PageAccess GetHostPageGuestAccess(u32 host_page_index) const;
  bool SyncHostPageAccess(u32 first_page, u32 last_page);
  // Re-applies the expected access of the host page holding `host_pointer` after a fault; true
  // when the faulting access is then allowed.
  bool ReapplyHostPageAccess(void* host_pointer, bool write);

  void OnPageCommitted() noexcept { committed_pages_.fetch_add(1, std::memory_order_relaxed); }
  void OnPageDecommitted() noexcept { committed_pages_.fetch_sub(1, std::memory_order_relaxed); }

  GuestAddressSpace* GetAddressSpace() const noexcept { return address_space_; }
  u8* GetMemoryBase() const noexcept { return memory_base_; }
  u32 GetHeapBase() const noexcept { return heap_base_; }
  u32 GetHeapSize() const noexcept { return heap_size_; }
  u32 GetPageSize() const noexcept { return page_size_; }
  u32 GetPageShift() const noexcept { return page_shift_; }
  HeapType GetHeapType() const noexcept { return heap_type_; }
  u32 GetHostAddressOffset() const noexcept { return host_address_offset_; }
  u32 GetTotalPageCount() const noexcept { return static_cast<u32>(pages_.size()); }
  u32 GetUnreservedPageCount() const noexcept { return unreserved_pages_.load(std::memory_order_relaxed); }
  u32 GetReservedPageCount() const noexcept { return GetTotalPageCount() - GetUnreservedPageCount(); }
  u32 GetCommittedPages() const noexcept { return committed_pages_.load(std::memory_order_relaxed); }
  // The first address of the range kept for AllocSystemHeap; the heap end for heaps without one.
  u32 GetSystemRangeBase() const noexcept;
  void PlotProfile() const noexcept {}

  // The host address of guest address `address` in this heap.
  u8* TranslateAddress(u32 address) const noexcept {
    return memory_base_ + host_address_offset_ + address;
  }
  // The heap mutex, for operations that span a physical view and its parent.
  std::recursive_mutex& GetHeapMutex() const noexcept { return heap_mutex_; }
  // The record of one page, for inspection.
  const PageRecord& GetPageRecord(u32 page_index) const noexcept { return pages_[page_index]; }

 protected:
  void Initialize(GuestAddressSpace* address_space, u8* memory_base, HeapType type, u32 heap_base, u32 heap_size,
                  u32 page_size, u32 host_address_offset);

  u32 HostPageSize() const noexcept;
  // Units charged to the budget per heap page (4 KiB each).
  u32 UnitsPerPage() const noexcept { return page_size_ / 4096; }
  u32 RoundToPages(u32 value) const noexcept;
  // Fills a fresh allocation with the scribble pattern when the setting asks for it.
  void Scribble(u32 address, u32 size, u32 allocation_type, u32 protect) const noexcept;
  // The heap pages that host page k overlaps; false when there are none.
  bool HostPageHeapPages(u32 host_page_index, u32* first, u32* last) const noexcept;
  memory::PageAccess HostPageAccess(u32 host_page_index, bool watch_aware) const;

  GuestAddressSpace* address_space_ = nullptr;
  u8* memory_base_ = nullptr;
  HeapType heap_type_ = HeapType::kVirtual;
  u32 heap_base_ = 0;
  u32 heap_size_ = 0;
  // Until Initialize, a heap has no pages (and a page size that keeps the arithmetic sound).
  u32 page_size_ = 0x1000;
  u32 page_shift_ = 12;
  u32 host_address_offset_ = 0;
  std::atomic<u32> unreserved_pages_{0};
  std::atomic<u32> committed_pages_{0};
  mutable std::recursive_mutex heap_mutex_;
  ZeroedArray<PageRecord> pages_;
  PageOccupancy occupancy_;

 private:
  // Lowest (bottom-up) or highest (top-down) candidate index in [first, last_start], a multiple of
  // `step`, whose `count` pages are all free; PageOccupancy::kNone when there is none.
  u32 FindFreeRun(u32 first, u32 last_start, u32 count, u32 step, bool top_down) const noexcept;
  void ClearPages(u32 first, u32 count, u32* charged_pages);
  // With protect_on_release, takes the host access of released pages away.
  void ProtectReleased(u32 first_page, u64 bytes, const char* operation);
};

}  // namespace kiv::kernel
