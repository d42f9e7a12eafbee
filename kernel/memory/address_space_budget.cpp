// The title memory budget and the ISystemHeap allocators of the address space.
#include <algorithm>

#include "kernel/memory/address_space.h"

namespace kiv::kernel {

void GuestAddressSpace::SetBudget(u32 megabytes) noexcept {
  // One megabyte is 256 units of 4 KiB, so 512 gives 131072. From 0x1000000 megabytes on the
  // product would no longer fit in 32 bits, so the value stays at the maximum instead of wrapping
  // to a tiny budget.
  budget_pages_.store(megabytes < 0x1000000 ? megabytes * 256 : 0xFFFFFFFF, std::memory_order_relaxed);
}

bool GuestAddressSpace::ReserveBudgetPages(u32 units) noexcept {
  const u32 budget = budget_pages_.load(std::memory_order_relaxed);
  u32 current = title_pages_.load(std::memory_order_relaxed);
  while (true) {
    // A budget of 0 means no limit. The sum is formed in 64 bits, so a huge request cannot wrap
    // around and pass the test.
    if (budget != 0 && u64{current} + units > budget) return false;
    // A failed exchange leaves the observed value in `current`; the cap is tested again with it.
    if (title_pages_.compare_exchange_weak(current, current + units, std::memory_order_relaxed)) return true;
  }
}

void GuestAddressSpace::ReleaseBudgetPages(u32 units) noexcept {
  title_pages_.fetch_sub(units, std::memory_order_relaxed);
}

// Adds to the output values and never clears them, so the caller must zero them first. Three
// reserved 64 KiB pages add 3 to the pages but 48 to the 4 KiB units.
void GuestAddressSpace::GetHeapsPageStats(BaseHeap* const* heaps, u32 count, u32* unreserved_pages,
                                          u32* reserved_pages, u32* reserved_units, u64* reserved_bytes) noexcept {
  for (u32 i = 0; i < count; ++i) {
    const BaseHeap* heap = heaps[i];
    const u32 reserved = heap->GetReservedPageCount();
    *unreserved_pages += heap->GetUnreservedPageCount();
    *reserved_pages += reserved;
    *reserved_units += static_cast<u32>(u64{reserved} * heap->GetPageSize() / 4096);
    *reserved_bytes += u64{reserved} * heap->GetPageSize();
  }
}

u32 GuestAddressSpace::SystemHeapAlloc(u32 size, u32 alignment, u32 flags) {
  BaseHeap& heap = (flags & 2) ? static_cast<BaseHeap&>(heap_e0000000_) : heap_00000000_;
  u32 address = 0;
  // The charge flag is not passed, so system allocations do not count against the title budget.
  if (!heap.AllocSystemHeap(size, alignment, kAllocReserve | kAllocCommit, kProtectRead | kProtectWrite, false,
                            &address)) {
    return 0;
  }
  Zero(address, size);
  return address;
}

void GuestAddressSpace::SystemHeapFree(u32 address, u32* out_size) {
  if (address == 0) return;
  BaseHeap* heap;
  if (address < 0x40000000) {
    heap = &heap_00000000_;
  } else if (address < 0x7F000000) {
    heap = &heap_40000000_;
  } else if (address < 0x90000000) {
    heap = &heap_80000000_;  // 0x7F000000-0x7FFFFFFF lies below it and fails there
  } else if (address < 0xA0000000) {
    heap = &heap_90000000_;
  } else if (address < 0xC0000000) {
    heap = &heap_a0000000_;
  } else if (address < 0xE0000000) {
    heap = &heap_c0000000_;
  } else {
    heap = &heap_e0000000_;
  }
  // The result is dropped: an address that starts no region is ignored, and out_size then stays
  // unwritten.
  heap->Release(address, out_size);
}

u32 GuestAddressSpace::AllocPhysical(u32 size, u32 page_size, u32 protect, u32 min_physical_address,
                                     u32 max_physical_address, u32 alignment) {
  PhysicalHeap* view;
  if (page_size <= 0x1000) {
    view = &heap_e0000000_;
  } else if (page_size <= 0x10000) {
    view = &heap_a0000000_;
  } else {
    view = &heap_c0000000_;
  }
  const u64 page = page_size == 0 ? view->GetPageSize() : page_size;
  const auto round = [&](u64 value) { return value == 0 ? page : (value + page - 1) / page * page; };
  // This view begins one 4 KiB page into physical memory, so physical 0x5000 lies 0x4000 bytes
  // above the view's base.
  const u32 offset = view == &heap_e0000000_ ? 0x1000 : 0;
  const u32 view_base = view->GetHeapBase();
  const u32 view_last = view->GetHeapSize() - 1;
  // Physical bounds become view addresses; the subtraction of the view's offset floors at 0.
  const auto to_view = [&](u32 physical) {
    const u32 floored = physical > offset ? physical - offset : 0;
    return view_base + std::min(view_last, floored);
  };
  // A size or alignment of 0 becomes one page. Rounding is done in 64 bits so that a result too
  // large for 32 bits is refused below rather than cut short.
  const u64 rounded_size = round(size);
  const u64 rounded_alignment = round(alignment);
  if (rounded_size > 0xFFFFFFFF || rounded_alignment > 0xFFFFFFFF) return 0;
  u32 address = 0;
  if (!view->AllocRange(to_view(min_physical_address), to_view(max_physical_address), static_cast<u32>(rounded_size),
                        static_cast<u32>(rounded_alignment), kAllocReserve | kAllocCommit | kAllocCharge, protect,
                        true, &address)) {
    return 0;
  }
  return address;
}

}  // namespace kiv::kernel
