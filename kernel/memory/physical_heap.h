#pragma once
// A view of guest physical memory (the 0xA0000000, 0xC0000000 and 0xE0000000 ranges). Every
// allocation first takes physical pages from the parent heap (guest physical memory itself) and
// then pins the same memory in the view's records; releases, decommits and protection changes go
// to both. The parent carries the budget charge.
#include <vector>

#include "kernel/memory/virtual_heap.h"

namespace kiv::kernel {

class PhysicalHeap final : public BaseHeap {
 public:
  ~PhysicalHeap() override;

  void Initialize(GuestAddressSpace* address_space, u8* memory_base, HeapType type, u32 heap_base, u32 heap_size,
                  u32 page_size, VirtualHeap* parent);

  bool Alloc(u32 size, u32 alignment, u32 allocation_type, u32 protect, bool top_down, u32* out_address) override;
  bool AllocFixed(u32 base_address, u32 size, u32 alignment, u32 allocation_type, u32 protect) override;
  bool AllocRange(u32 low_address, u32 high_address, u32 size, u32 alignment, u32 allocation_type, u32 protect,
                  bool top_down, u32* out_address) override;
  bool AllocSystemHeap(u32 size, u32 alignment, u32 allocation_type, u32 protect, bool top_down,
                       u32* out_address) override;
  bool Decommit(u32 address, u32 size) override;
  bool Release(u32 address, u32* out_size = nullptr) override;
  bool Protect(u32 address, u32 size, u32 protect, u32* old_protect = nullptr) override;
  HostPageReconcileLock AcquireHostPageReconcileLock() override;
  bool IsHostPageWriteWatched(u32 host_page_index) const override;

  // The physical address of view address `address` (0x1000 further in for the 0xE0000000 view).
  u32 GetPhysicalAddress(u32 address) const noexcept;
  // The view address of physical address `physical_address`.
  u32 GetViewAddress(u32 physical_address) const noexcept;

  VirtualHeap* GetParent() const noexcept { return parent_; }
  u32 GetHostPageCount() const noexcept { return host_page_count_; }

  // Runs the physical-memory invalidation callbacks for writes to watched pages of
  // [address, address + length); the caller holds the reconcile lock. True when any page was
  // watched.
  bool TriggerCallbacksLocked(u32 address, u32 length, bool write, bool exact, bool restore_host_access);
  // The same, taking the reconcile lock.
  bool TriggerCallbacks(u32 address, u32 length, bool write, bool exact, bool restore_host_access);
  // Watches the read-write host pages of this view that hold the physical range: their host access
  // drops to read-only (no access with `no_access`) until the next write runs the callbacks.
  void EnableAccessCallbacks(u32 physical_start, u32 length, bool watch, bool no_access);

  // The write-watch bits, one per host page of the view (bit k % 64 of word k / 64). Read and
  // changed only under the reconcile lock.
  std::vector<u64>& WriteWatchBits() noexcept { return write_watch_bits_; }

 private:
  // The guest access of host page k as write watching sees it.
  memory::PageAccess WatchGuestAccess(u32 host_page_index, bool watch_aware) const;
  u32 PhysicalOffset() const noexcept;
  // Addresses outside the view never reach the parent, whose pages other views share.
  bool InView(u32 address) const noexcept;  // 0x1000 for the 0xE0000000 view, else 0
  // Takes physical pages from the parent, then pins the same memory in this view.
  bool AllocThroughParent(const char* operation, u32 parent_low, u32 parent_high, u32 size, u32 alignment,
                          u32 pin_alignment, u32 allocation_type, u32 protect, bool top_down, u32* out_address);
  void ScribbleBoth(u32 view_address, u32 physical_address, u32 size, u32 allocation_type, u32 protect) const;

  VirtualHeap* parent_ = nullptr;
  u32 host_page_size_ = 0;
  u32 host_page_count_ = 0;
  std::vector<u64> write_watch_bits_;
};

}  // namespace kiv::kernel
