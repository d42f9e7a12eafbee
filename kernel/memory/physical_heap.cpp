/*
 * Keeps the records of a physical view and of its parent heap in step by making each change in the
 * parent first and in the view second. When the view cannot follow an allocation, the parent pages
 * just taken are given back. GetPhysicalAddress and GetViewAddress translate between the two
 * heaps. Where locks nest, the order is the reconcile lock, this heap's mutex, then the parent's,
 * and new memory is filled only after they are dropped.
 */
#include "kernel/memory/physical_heap.h"

#include <algorithm>
#include <cstring>

#include "base/log.h"
#include "kernel/log_categories.h"
#include "kernel/memory/address_space.h"
#include "kernel/memory/memory_settings.h"

namespace kiv::kernel {
namespace {

constexpr u32 kE0000000ViewBase = 0xE0000000;
constexpr u32 kE0000000ViewOffset = 0x1000;  // the 0xE0000000 view starts 4 KiB into physical memory
constexpr u8 kScribbleByte = 0xCD;

// Works for alignments that are not powers of two, but not for zero. A value of 0 stays 0, so
// callers that need at least one page apply their own minimum.
u64 AlignUp(u64 value, u64 alignment) noexcept { return (value + alignment - 1) / alignment * alignment; }

}  // namespace

PhysicalHeap::~PhysicalHeap() = default;

void PhysicalHeap::Initialize(GuestAddressSpace* address_space, u8* memory_base, HeapType type, u32 heap_base,
                              u32 heap_size, u32 page_size, VirtualHeap* parent) {
  BaseHeap::Initialize(address_space, memory_base, type, heap_base, heap_size, page_size, 0);
  parent_ = parent;
  host_page_size_ = HostPageSize();
  // A partial host page at the end of the view counts as a whole one, so it has a watch bit too.
  host_page_count_ = static_cast<u32>(AlignUp(heap_size, host_page_size_) / host_page_size_);
  write_watch_bits_.assign((host_page_count_ + 63) / 64, 0);
}

u32 PhysicalHeap::PhysicalOffset() const noexcept {
  return heap_base_ == kE0000000ViewBase ? kE0000000ViewOffset : 0;
}

// Also false without a parent, so callers may use parent_ once this passes. Comparing the distance
// from the base avoids a base plus size sum, which could wrap in 32 bits.
bool PhysicalHeap::InView(u32 address) const noexcept {
  return parent_ && address >= heap_base_ && address - heap_base_ < heap_size_;
}

// In the 0xE0000000 view, 0xE0002000 gives 0x2000 + 0x1000 = 0x3000. There is no range check: an
// address below the view wraps, so test it with InView.
u32 PhysicalHeap::GetPhysicalAddress(u32 address) const noexcept {
  return address - heap_base_ + PhysicalOffset();
}

u32 PhysicalHeap::GetViewAddress(u32 physical_address) const noexcept {
  return heap_base_ + physical_address - PhysicalOffset();
}

// Heap pages smaller than a host page share its protection, so changing one means looking at its
// neighbours, in either heap. Otherwise the returned lock owns no mutex and costs nothing.
HostPageReconcileLock PhysicalHeap::AcquireHostPageReconcileLock() {
  const u32 host_page = HostPageSize();
  if (parent_ && (page_size_ < host_page || parent_->GetPageSize() < host_page)) {
    return HostPageReconcileLock(address_space_->HostPageReconcileMutexRef());
  }
  return HostPageReconcileLock();
}

bool PhysicalHeap::IsHostPageWriteWatched(u32 host_page_index) const {
  // An index past the view answers false instead of reading beyond the bit words.
  if (host_page_index >= host_page_count_) return false;
  return (write_watch_bits_[host_page_index / 64] >> (host_page_index % 64)) & 1;
}

// Fills fresh memory through both the physical and the view address. Callers must have dropped the
// reconcile lock: a fault on guest memory while holding it would be refused by the fault handler.
void PhysicalHeap::ScribbleBoth(u32 view_address, u32 physical_address, u32 size, u32 allocation_type,
                                u32 protect) const {
  // Types 1 and 5 reserve without committing, so there is nothing to fill. The protect must have
  // the write bit and also map to read-write host access, since a write-only page would fault in
  // memset.
  if (!memory_settings::ScribbleHeap() || allocation_type == 1 || allocation_type == 5 ||
      !(protect & kProtectWrite) || ToPageAccess(protect) != memory::PageAccess::kReadWrite) {
    return;
  }
  // The sum is done in 64 bits so that rounding up cannot wrap, and a size of 0 still covers one
  // parent page.
  const u64 parent_bytes = std::max<u64>(AlignUp(size, parent_->GetPageSize()), parent_->GetPageSize());
  std::memset(parent_->TranslateAddress(physical_address), kScribbleByte, parent_bytes);
  std::memset(TranslateAddress(view_address), kScribbleByte, RoundToPages(size));
}

// The parent picks the physical address within the inclusive bounds, and the view is then pinned
// at the one matching address. alignment applies to the parent's search and pin_alignment to the
// pin. out_address is written only on success.
bool PhysicalHeap::AllocThroughParent(const char* operation, u32 parent_low, u32 parent_high, u32 size,
                                      u32 alignment, u32 pin_alignment, u32 allocation_type, u32 protect,
                                      bool top_down, u32* out_address) {
  if (!parent_) return false;
  u32 physical = 0;
  u32 address = 0;
  {
    auto reconcile = AcquireHostPageReconcileLock();
    std::lock_guard lock(heap_mutex_);
    if (!parent_->AllocRangeLocked(parent_low, parent_high, size, alignment, allocation_type, protect, top_down,
                                   &physical)) {
      log::Write(g_system_log, log::kError, "PhysicalHeap::{} unable to alloc physical memory in parent heap",
                 operation);
      return false;
    }
    // The view never carries the charge: the parent did.
    address = GetViewAddress(physical);
    if (!AllocFixedLocked(address, size, pin_alignment, allocation_type & ~kAllocCharge, protect)) {
      log::Write(g_system_log, log::kError, "PhysicalHeap::{} unable to pin physical memory in physical heap",
                 operation);
      // Without this the physical pages would stay taken with no view record through which to
      // release them.
      parent_->ReleaseLocked(physical, nullptr);
      return false;
    }
  }
  if (out_address) *out_address = address;
  ScribbleBoth(address, physical, size, allocation_type, protect);
  return true;
}

bool PhysicalHeap::Alloc(u32 size, u32 alignment, u32 allocation_type, u32 protect, bool, u32* out_address) {
  if (out_address) *out_address = 0;
  // Sizes and alignments are rounded to this view's pages, not the parent's, so that the pin
  // covers whole view pages.
  size = RoundToPages(size);
  alignment = RoundToPages(alignment);
  // Physical pages always come from the top of physical memory, whatever the caller asked.
  return AllocThroughParent("Alloc", PhysicalOffset(), heap_size_ - 1 + PhysicalOffset(), size, alignment, alignment,
                            allocation_type, protect, true, out_address);
}

bool PhysicalHeap::AllocSystemHeap(u32 size, u32 alignment, u32 allocation_type, u32 protect, bool top_down,
                                   u32* out_address) {
  return Alloc(size, alignment, allocation_type, protect, top_down, out_address);
}

bool PhysicalHeap::AllocRange(u32 low_address, u32 high_address, u32 size, u32 alignment, u32 allocation_type,
                              u32 protect, bool top_down, u32* out_address) {
  if (out_address) *out_address = 0;
  size = RoundToPages(size);
  alignment = RoundToPages(alignment);
  // Past this test the subtraction of heap_base_ from the high bound cannot wrap.
  if (high_address < heap_base_) {
    log::Write(g_system_log, log::kError, "PhysicalHeap::AllocRange unable to alloc physical memory in parent heap");
    return false;
  }
  // Both bounds are clamped to the view and then made physical. In the 0xA0000000 view a low
  // address of 0xA0100000 becomes 0x100000, and one below the view becomes the view's first
  // physical byte.
  const u32 parent_low = (low_address > heap_base_ ? low_address - heap_base_ : 0) + PhysicalOffset();
  const u32 parent_high = std::min<u32>(high_address, heap_base_ + heap_size_ - 1) - heap_base_ + PhysicalOffset();
  // The caller's alignment binds the physical address; the pin asks only for this view's page
  // size.
  return AllocThroughParent("AllocRange", parent_low, parent_high, size, alignment, page_size_, allocation_type,
                            protect, top_down, out_address);
}

bool PhysicalHeap::AllocFixed(u32 base_address, u32 size, u32 alignment, u32 allocation_type, u32 protect) {
  if (!parent_) return false;
  size = RoundToPages(size);
  alignment = RoundToPages(alignment);
  const u32 physical = GetPhysicalAddress(base_address);
  {
    auto reconcile = AcquireHostPageReconcileLock();
    std::lock_guard lock(heap_mutex_);
    // Held from the count below through the parent's allocation, so the pages counted cannot
    // change hands in between.
    std::lock_guard parent_lock(parent_->GetHeapMutex());

    // Refuse to pin over physical pages that are partly someone else's.
    const u64 parent_bytes = physical % alignment == 0 ? AlignUp(size, alignment) : size;
    const u32 parent_shift = parent_->GetPageShift();
    const u64 parent_first = physical >> parent_shift;
    const u64 parent_count = std::max<u64>(AlignUp(parent_bytes, parent_->GetPageSize()) >> parent_shift, 1);
    u64 in_use = 0;
    // The record loop runs only when the whole range has parent records; otherwise it would index
    // past them.
    const bool inside = InView(base_address) && parent_first + parent_count <= parent_->GetTotalPageCount();
    if (inside) {
      for (u64 i = parent_first; i < parent_first + parent_count; ++i) {
        in_use += parent_->GetPageRecord(static_cast<u32>(i)).InUse();
      }
      // All free or all in use may go on. With 4 KiB parent pages, a 64 KiB request at physical
      // 0x100000 and 64 KiB alignment covers 16 pages: a count of 0 or 16 passes, while 5 is
      // refused.
      if (in_use != 0 && in_use != parent_count) {
        log::Write(g_system_log, log::kError, "PhysicalHeap::AllocFixed range at {:08X} is partly in use",
                   base_address);
        return false;
      }
    }
    if (!InView(base_address) ||
        !parent_->AllocFixedLocked(physical, size, alignment, allocation_type, protect)) {
      log::Write(g_system_log, log::kError, "PhysicalHeap::AllocFixed unable to alloc physical memory in parent heap");
      return false;
    }
    if (!AllocFixedLocked(base_address, size, page_size_, allocation_type & ~kAllocCharge, protect)) {
      log::Write(g_system_log, log::kError, "PhysicalHeap::AllocFixed unable to pin physical memory in physical heap");
      // Pages that were in use before this call belong to an earlier allocation, so only pages
      // taken here are given back.
      if (in_use == 0) parent_->ReleaseLocked(physical, nullptr);
      return false;
    }
  }
  ScribbleBoth(base_address, physical, size, allocation_type, protect);
  return true;
}

bool PhysicalHeap::Decommit(u32 address, u32 size) {
  if (!InView(address)) return false;
  // Taken whatever the page sizes, unlike in the allocation paths, because TriggerCallbacksLocked
  // requires it.
  HostPageReconcileLock reconcile(address_space_->HostPageReconcileMutexRef());
  if (!parent_->DecommitLocked(GetPhysicalAddress(address), size)) {
    log::Write(g_system_log, log::kError, "PhysicalHeap::Decommit failed due to parent heap failure");
    return false;
  }
  // Runs after the parent has agreed, so a refused decommit triggers no callbacks, and before the
  // view's own records change.
  TriggerCallbacksLocked(address, size, true, true, true);
  return DecommitLocked(address, size);
}

bool PhysicalHeap::Release(u32 address, u32* out_size) {
  if (!InView(address)) return false;  // as a plain heap refuses an address outside its range
  HostPageReconcileLock reconcile(address_space_->HostPageReconcileMutexRef());
  if (!parent_->ReleaseLocked(GetPhysicalAddress(address), out_size)) {
    log::Write(g_system_log, log::kError, "PhysicalHeap::Release failed due to parent heap failure");
    return false;
  }
  u32 view_size = 0;
  // The size has to be read while the view still records the region, so this comes before the
  // view's ReleaseLocked. It sets how far the callbacks reach.
  if (QuerySize(address, &view_size)) TriggerCallbacksLocked(address, view_size, true, true, true);
  return ReleaseLocked(address, out_size);
}

// Checks the range in both heaps before changing either, so a range that one of them refuses
// leaves both as they were. Each heap mutex is dropped after its check, while the reconcile lock
// stays held to the end.
bool PhysicalHeap::Protect(u32 address, u32 size, u32 protect, u32* old_protect) {
  if (!InView(address)) return CheckProtectRangeLocked(address, size);  // logs why, and fails
  HostPageReconcileLock reconcile(address_space_->HostPageReconcileMutexRef());
  const u32 physical = GetPhysicalAddress(address);
  {
    std::lock_guard parent_lock(parent_->GetHeapMutex());
    if (!parent_->CheckProtectRangeLocked(physical, size)) return false;
  }
  {
    std::lock_guard lock(heap_mutex_);
    if (!CheckProtectRangeLocked(address, size)) return false;
  }
  // Only a protect that allows writing runs the callbacks for watched pages, and here they are
  // told not to restore host access.
  if (protect & kProtectWrite) TriggerCallbacksLocked(address, size, true, true, false);
  if (!parent_->ProtectLocked(physical, size, protect, old_protect)) {
    log::Write(g_system_log, log::kError, "PhysicalHeap::Protect failed due to parent heap failure");
    return false;
  }
  // The caller's old protect was filled from the parent, so the view's own is not asked for.
  return ProtectLocked(address, size, protect, nullptr);
}

}  // namespace kiv::kernel
