/*
 * Keeps one record per guest page and turns reserve, commit, decommit, release and protect
 * requests into changes of those records and of host memory access. The public calls take the
 * reconcile lock where it is needed, then a Locked method takes the heap mutex, checks the
 * request, updates the records, the occupancy bitmap and the page counters, and finally syncs host
 * access. Heaps whose pages are at least as large as a host page call the host directly. On heaps
 * with smaller pages several guest pages share one host protection, so it is worked out from the
 * finished records, which must therefore be written before the sync.
 */
#include "kernel/memory/base_heap.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/log.h"
#include "base/memory/virtual_memory.h"
#include "kernel/log_categories.h"
#include "kernel/memory/address_space.h"
#include "kernel/memory/memory_settings.h"

namespace kiv::kernel {
namespace {

using memory::PageAccess;

constexpr u8 kScribbleByte = 0xCD;

// Uses division, so the alignment need not be a power of two, and works in 64 bits so that values
// near the top of the 32-bit range do not wrap.
u64 AlignUp(u64 value, u64 alignment) noexcept { return (value + alignment - 1) / alignment * alignment; }

// Compares the whole value and not single bits, so any other combination of flags counts as more
// than a reservation.
bool ReservesOnly(u32 allocation_type) noexcept { return allocation_type == 1 || allocation_type == 5; }

// Word 1 of a page that joins or stays in an allocation: both protects set, reserved, committed as
// asked, the charged bit as decided, bit 31 and the page count as given.
u32 AllocatedWord1(u32 old_word1, u32 page_count, u32 protect, bool committed, bool charged) noexcept {
  // Only bit 31 survives from the old word. The old committed and charged bits are lost unless the
  // caller passes them in again. With a page count of 4 and a protect of 3, the count and protect
  // fields together give 0x03300004.
  u32 w = (old_word1 & (1u << 31)) | (page_count & PageRecord::kIndexMask);
  w |= (protect & 0xF) << 20;
  w |= (protect & 0xF) << 24;
  w |= PageRecord::kReservedBit;
  if (committed) w |= PageRecord::kCommittedBit;
  if (charged) w |= PageRecord::kChargedBit;
  return w;
}

}  // namespace

BaseHeap::~BaseHeap() = default;

// The page size must be a power of two, because addresses are turned into page indexes with the
// shift: 0x10000 gives 16. Every page starts out unreserved, and no host memory is touched here.
void BaseHeap::Initialize(GuestAddressSpace* address_space, u8* memory_base, HeapType type, u32 heap_base,
                          u32 heap_size, u32 page_size, u32 host_address_offset) {
  address_space_ = address_space;
  memory_base_ = memory_base;
  heap_type_ = type;
  heap_base_ = heap_base;
  heap_size_ = heap_size;
  page_size_ = page_size;
  page_shift_ = static_cast<u32>(std::countr_zero(page_size));
  host_address_offset_ = host_address_offset;
  const u32 pages = heap_size / page_size;
  pages_.Resize(pages);
  occupancy_.Resize(pages);
  unreserved_pages_.store(pages, std::memory_order_relaxed);
  committed_pages_.store(0, std::memory_order_relaxed);
}

u32 BaseHeap::HostPageSize() const noexcept {
  return address_space_ ? address_space_->GetHostPageSize() : memory::GetPageSize();
}

// A value of 0 becomes one page, and the result is capped at the last page multiple below 4 GiB so
// that it fits in 32 bits. With 4 KiB pages, 0xFFFFF801 would round to 0x100000000 and is cut to
// 0xFFFFF000.
u32 BaseHeap::RoundToPages(u32 value) const noexcept {
  const u64 rounded = AlignUp(value, page_size_);
  return rounded == 0 ? page_size_ : static_cast<u32>(std::min<u64>(rounded, 0x1'0000'0000ull - page_size_));
}

// Splits a virtual heap into a title part below the result and a system part above it. A 4 KiB
// heap of 0x40000000 bytes at address 0 is split at 0x30000000. For other heap types the result is
// the end of the heap, which leaves the system part empty.
u32 BaseHeap::GetSystemRangeBase() const noexcept {
  if (heap_type_ != HeapType::kVirtual) return heap_base_ + heap_size_;
  return heap_base_ + heap_size_ - (page_size_ == 0x1000 ? 0x10000000u : 0x0F000000u);
}

// Gives the host memory of every region back by hopping from one used page to the next region. The
// records, the bitmap and the counters keep their old contents, so the heap still looks allocated
// afterwards.
void BaseHeap::Dispose() {
  const u32 pages = GetTotalPageCount();
  for (u32 i = occupancy_.FindFirst(true, 0, pages); i != PageOccupancy::kNone;) {
    const PageRecord& record = pages_[i];
    memory::DeallocFixed(TranslateAddress(heap_base_ + (i << page_shift_)), 0, memory::DeallocationType::kRelease);
    // Stepping by at least one page keeps the walk moving even if a record holds a count of 0.
    const u64 next = u64{i} + std::max<u32>(1, record.PageCount());
    i = next >= pages ? PageOccupancy::kNone : occupancy_.FindFirst(true, static_cast<u32>(next), pages);
  }
}

// Returns an empty lock when a guest page fills at least one host page, since no neighbour's
// protection can then be disturbed. The public calls take this lock before the heap mutex, and
// that order has to be kept to avoid a deadlock.
HostPageReconcileLock BaseHeap::AcquireHostPageReconcileLock() {
  if (page_size_ < HostPageSize() && address_space_) {
    return HostPageReconcileLock(address_space_->HostPageReconcileMutexRef());
  }
  return HostPageReconcileLock();
}

// With this answer the watch-aware access of a host page and its plain guest access are the same.
bool BaseHeap::IsHostPageWriteWatched(u32) const { return false; }

// Called after a successful allocation, once the locks are gone. It fills whole pages, so bytes
// beyond the requested size are overwritten too, up to the end of the last page.
void BaseHeap::Scribble(u32 address, u32 size, u32 allocation_type, u32 protect) const noexcept {
  // Only memory the guest may write (the write bit; write-combine alone does not count) and the
  // host lets us write: a write bit without read still maps to no access.
  if (!memory_settings::ScribbleHeap() || ReservesOnly(allocation_type) || !(protect & kProtectWrite) ||
      ToPageAccess(protect) != PageAccess::kReadWrite) {
    return;
  }
  std::memset(TranslateAddress(address), kScribbleByte, RoundToPages(size));
}

// ---------------------------------------------------------------------------------------------
// Allocation

bool BaseHeap::Alloc(u32 size, u32 alignment, u32 allocation_type, u32 protect, bool top_down, u32* out_address) {
  if (out_address) *out_address = 0;
  size = RoundToPages(size);
  alignment = RoundToPages(alignment);
  // The upper bound is inclusive. On a virtual heap it stops just short of the system range, so
  // title allocations cannot use up the space that AllocSystemHeap searches.
  const u32 high = heap_type_ == HeapType::kVirtual ? GetSystemRangeBase() - 1 : heap_base_ + heap_size_ - 1;
  return AllocRange(heap_base_, high, size, alignment, allocation_type, protect, top_down, out_address);
}

bool BaseHeap::AllocSystemHeap(u32 size, u32 alignment, u32 allocation_type, u32 protect, bool top_down,
                               u32* out_address) {
  if (out_address) *out_address = 0;
  size = RoundToPages(size);
  alignment = RoundToPages(alignment);
  // Other heap types have no system part, so the whole heap is searched; using GetSystemRangeBase
  // there would start the search past the end.
  const u32 low = heap_type_ == HeapType::kVirtual ? GetSystemRangeBase() : heap_base_;
  return AllocRange(low, heap_base_ + heap_size_ - 1, size, alignment, allocation_type, protect, top_down,
                    out_address);
}

bool BaseHeap::AllocFixed(u32 base_address, u32 size, u32 alignment, u32 allocation_type, u32 protect) {
  bool ok;
  {
    // The inner scope drops the reconcile lock before Scribble, so filling a large block does not
    // hold up other threads.
    auto reconcile = AcquireHostPageReconcileLock();
    ok = AllocFixedLocked(base_address, size, alignment, allocation_type, protect);
  }
  if (ok) Scribble(base_address, size, allocation_type, protect);
  return ok;
}

bool BaseHeap::AllocRange(u32 low_address, u32 high_address, u32 size, u32 alignment, u32 allocation_type,
                          u32 protect, bool top_down, u32* out_address) {
  // A local receives the address because Scribble needs it even when the caller passes no
  // out_address. It stays 0 on failure, and so does the caller's value.
  u32 address = 0;
  bool ok;
  {
    auto reconcile = AcquireHostPageReconcileLock();
    ok = AllocRangeLocked(low_address, high_address, size, alignment, allocation_type, protect, top_down, &address);
  }
  if (out_address) *out_address = address;
  if (ok) Scribble(address, size, allocation_type, protect);
  return ok;
}

// Reserves or commits pages at a given address. Pages that are already in use keep their region,
// so a commit can run over existing reservations, while free pages in the range form a new region
// that starts at the first page.
bool BaseHeap::AllocFixedLocked(u32 base_address, u32 size, u32 alignment, u32 allocation_type, u32 protect) {
  alignment = RoundToPages(alignment);
  // A base that misses the requested alignment is still accepted if it lies on a page boundary.
  // Base 0x11000 with alignment 0x10000 on a 4 KiB heap goes on with alignment 0x1000; base
  // 0x11800 is refused.
  if (base_address % alignment != 0) {
    if (base_address % page_size_ != 0) {
      log::Write(g_system_log, log::kError,
                 "BaseHeap::AllocFixed invalid base alignment: base={:08X} page_size={:08X} "
                 "requested_alignment={:08X} heap={:08X}-{:08X}",
                 base_address, page_size_, alignment, heap_base_, heap_base_ + heap_size_ - 1);
      return false;
    }
    log::Write(g_system_log, log::kWarning,
               "BaseHeap::AllocFixed clamping alignment from {:08X} to page size {:08X} for base={:08X}", alignment,
               page_size_, base_address);
    alignment = page_size_;
  }

  // The size grows to the alignment as well as to the page size: 0x1800 bytes with alignment
  // 0x10000 take sixteen 4 KiB pages. The outer maximum turns a size of 0 into one page.
  const u64 bytes = std::max<u64>(AlignUp(AlignUp(size, alignment), page_size_), page_size_);
  const u64 page_count = bytes >> page_shift_;
  const u32 total = GetTotalPageCount();
  if (base_address < heap_base_ || ((u64{base_address} - heap_base_) >> page_shift_) >= total ||
      ((u64{base_address} - heap_base_) >> page_shift_) + page_count - 1 >= total) {
    log::Write(g_system_log, log::kError, "BaseHeap::AllocFixed passed out of range address range");
    return false;
  }
  const u32 first = (base_address - heap_base_) >> page_shift_;
  const u32 last = first + static_cast<u32>(page_count) - 1;

  std::lock_guard lock(heap_mutex_);
  // The charge flag is removed so that the comparisons below can match a plain reserve or a plain
  // commit exactly.
  u32 type = allocation_type & ~kAllocCharge;
  if ((type & (kAllocReserve | kAllocCommit)) == 0) {
    // Neither reserve nor commit: nothing to do, and the records must not gain half-made pages.
    log::Write(g_system_log, log::kError, "BaseHeap::AllocFixed invalid allocation type {:X}", allocation_type);
    return false;
  }
  if (type == kAllocReserve) {
    for (u32 i = first; i <= last; ++i) {
      if (pages_[i].InUse()) {
        log::Write(g_system_log, log::kError, "BaseHeap::AllocFixed attempting to reserve an already reserved range");
        return false;
      }
    }
  } else if (type == kAllocCommit) {
    // One unreserved page is enough to turn the whole request into reserve and commit, because
    // otherwise that page would be committed without belonging to a region.
    for (u32 i = first; i <= last; ++i) {
      if (!pages_[i].Reserved()) {
        log::Write(g_system_log, log::kWarning, "BaseHeap::AllocFixed attempting commit on unreserved page");
        type = kAllocReserve | kAllocCommit;
        break;
      }
    }
  }
  const bool commit = type & kAllocCommit;

  u32 units = 0;
  if ((allocation_type & kAllocCharge) && commit) {
    // Only pages that are not yet committed are charged, so committing a page twice costs budget
    // once. If 4 of 16 pages are already committed, 12 times UnitsPerPage() is reserved.
    u32 uncommitted = 0;
    for (u32 i = first; i <= last; ++i) uncommitted += !pages_[i].Committed();
    units = uncommitted * UnitsPerPage();
    if (units && !address_space_->ReserveBudgetPages(units)) {
      log::Write(g_system_log, log::kWarning, "BaseHeap::AllocFixed over the title memory budget");
      return false;
    }
  }

  // Runs before the records change, so a host failure only has to return the budget. Heaps with
  // smaller pages get their host access from the sync at the end.
  if (commit && page_size_ >= HostPageSize()) {
    if (!memory::AllocFixed(TranslateAddress(base_address), bytes, memory::AllocationType::kCommit,
                            ToPageAccess(protect))) {
      if (units) address_space_->ReleaseBudgetPages(units);
      log::Write(g_system_log, log::kError, "BaseHeap::AllocFixed failed to alloc range from host");
      return false;
    }
  }

  u32 newly_committed = 0;
  u32 newly_reserved = 0;
  for (u32 i = first; i <= last; ++i) {
    PageRecord& record = pages_[i];
    const u32 w0 = record.Word0();
    const u32 w1 = record.Word1();
    const bool was_committed = w1 & PageRecord::kCommittedBit;
    // Taken from the old word before it is rewritten; it decides whether the page joins the new
    // region or keeps its own base and count.
    const bool was_free = (w1 & (PageRecord::kReservedBit | PageRecord::kCommittedBit)) == 0;
    if (commit && !was_committed) ++newly_committed;
    u32 new_w0 = w0;
    u32 count = w1 & PageRecord::kIndexMask;
    if ((type & kAllocReserve) && was_free) {
      ++newly_reserved;
      new_w0 = (w0 & ~PageRecord::kIndexMask) | first;
      count = static_cast<u32>(page_count);
      occupancy_.Set(i);
    }
    // A page that was committed before keeps its own charge state, so that a later decommit
    // refunds exactly what was once reserved for it.
    const bool charged = was_committed ? (w1 & PageRecord::kChargedBit) : units > 0;
    record.SetWords(new_w0, AllocatedWord1(w1, count, protect, commit, charged));
  }
  committed_pages_.fetch_add(newly_committed, std::memory_order_relaxed);
  unreserved_pages_.fetch_sub(newly_reserved, std::memory_order_relaxed);

  return SyncHostPageAccess(first, last);
}

// Finds count free pages whose first index is a multiple of step and lies between first and
// last_start, both inclusive. The caller must choose last_start so that a run beginning there
// still ends inside the range.
u32 BaseHeap::FindFreeRun(u32 first, u32 last_start, u32 count, u32 step, bool top_down) const noexcept {
  constexpr u32 kNone = PageOccupancy::kNone;
  if (last_start < first) return kNone;
  if (!top_down) {
    u32 candidate = static_cast<u32>(AlignUp(first, step));
    while (candidate <= last_start) {
      // Move to the first free page at or after the candidate, then check the whole run.
      const u32 free_page = occupancy_.FindFirst(false, candidate, last_start + 1);
      if (free_page == kNone) return kNone;
      candidate = static_cast<u32>(AlignUp(free_page, step));
      if (candidate > last_start) return kNone;
      const u32 blocker = occupancy_.FindFirst(true, candidate, candidate + count);
      if (blocker == kNone) return candidate;
      // No run that contains the blocker can work, so the search resumes behind it. With step 4,
      // count 4 and page 6 in use, candidate 4 fails and 8 is tried next.
      candidate = static_cast<u32>(AlignUp(u64{blocker} + 1, step));
    }
    return kNone;
  }
  // Searches from the top. With 16 pages, step 4, count 4 and page 13 in use, candidate 12 fails,
  // the last free page below 13 is 12, the run would start at 9, and rounding down gives 8.
  u32 candidate = last_start / step * step;
  while (candidate >= first && candidate != kNone) {
    const u32 blocker = occupancy_.FindLast(true, candidate, candidate + count);
    if (blocker == kNone) return candidate;
    // The next candidate must end below the blocker: find the last free page below it.
    const u32 free_page = blocker == 0 ? kNone : occupancy_.FindLast(false, first, blocker);
    // A run ending at this free page would have to begin below page 0, for example when page 2 is
    // the last free one and four are needed.
    if (free_page == kNone || free_page + 1 < count) return kNone;
    const u32 start = free_page + 1 - count;
    candidate = start / step * step;
    if (candidate < first) return kNone;
  }
  return kNone;
}

// Searches for a free run between two inclusive addresses and makes it one new region. The bounds
// are clipped to the heap, so callers may pass a wider range.
bool BaseHeap::AllocRangeLocked(u32 low_address, u32 high_address, u32 size, u32 alignment, u32 allocation_type,
                                u32 protect, bool top_down, u32* out_address) {
  if (out_address) *out_address = 0;
  alignment = RoundToPages(alignment);
  const u32 page_count = RoundToPages(size) >> page_shift_;

  const u64 low = std::max<u64>(AlignUp(low_address, alignment), heap_base_);
  const u64 high = std::min<u64>(high_address, u64{heap_base_} + heap_size_ - 1);
  if (high < low) {
    log::Write(g_system_log, log::kError, "BaseHeap::Alloc invalid requested range");
    return false;
  }
  const u32 total = GetTotalPageCount();
  if (total == 0) return false;  // a heap of an address space that never initialised
  const u32 first = static_cast<u32>(std::min<u64>((low - heap_base_) >> page_shift_, total - 1));
  const u32 last = static_cast<u32>((high - heap_base_) >> page_shift_);
  if (last < first) {
    log::Write(g_system_log, log::kError, "BaseHeap::Alloc invalid requested page range");
    return false;
  }
  const u32 last_page = std::min(last, total - 1);
  // Also protects the search call below, where the subtraction of page_count would wrap if the
  // range were too small.
  if (last_page - first + 1 < page_count) {
    log::Write(g_system_log, log::kError, "BaseHeap::Alloc page count too big for requested range");
    return false;
  }

  std::lock_guard lock(heap_mutex_);
  const u32 step = alignment >> page_shift_;
  const u32 found = FindFreeRun(first, last_page - page_count + 1, page_count, step, top_down);
  if (found == PageOccupancy::kNone) {
    log::Write(g_system_log, log::kWarning, "BaseHeap::Alloc failed to find contiguous range");
    return false;
  }

  u32 units = 0;
  // Budget is taken only when both flags are set. Every page in the run was free, so all of them
  // are charged, without the per-page count that AllocFixedLocked needs.
  if ((allocation_type & (kAllocCommit | kAllocCharge)) == (kAllocCommit | kAllocCharge)) {
    units = page_count * UnitsPerPage();
    if (!address_space_->ReserveBudgetPages(units)) {
      log::Write(g_system_log, log::kWarning, "BaseHeap::Alloc over the title memory budget");
      return false;
    }
  }

  const bool commit = allocation_type & kAllocCommit;
  const u32 address = heap_base_ + (found << page_shift_);
  // A plain reservation makes no host call; its pages get host access when a later AllocFixed
  // commits them.
  if (!ReservesOnly(allocation_type) && page_size_ >= HostPageSize()) {
    if (!memory::AllocFixed(TranslateAddress(address), u64{page_count} << page_shift_,
                            commit ? memory::AllocationType::kCommit : memory::AllocationType::kReserve,
                            ToPageAccess(protect))) {
      // The budget was reserved before the host was asked, so it must be handed back on this path
      // or the title would lose it for good.
      if (units) address_space_->ReleaseBudgetPages(units);
      log::Write(g_system_log, log::kError, "BaseHeap::Alloc failed to alloc range from host");
      return false;
    }
  }

  for (u32 i = found; i < found + page_count; ++i) {
    PageRecord& record = pages_[i];
    // Each page stores the index of the region's first page and the region's length, so any page
    // leads back to its whole region.
    const u32 w0 = (record.Word0() & ~PageRecord::kIndexMask) | found;
    record.SetWords(w0, AllocatedWord1(record.Word1(), page_count, protect, commit, units > 0));
    occupancy_.Set(i);
  }
  unreserved_pages_.fetch_sub(page_count, std::memory_order_relaxed);
  if (commit) committed_pages_.fetch_add(page_count, std::memory_order_relaxed);

  if (!SyncHostPageAccess(found, found + page_count - 1)) return false;
  if (out_address) *out_address = address;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Decommit, release, protect

bool BaseHeap::Decommit(u32 address, u32 size) {
  // This and the three calls below only add the reconcile lock around their Locked versions. It is
  // held until the host sync is done, so neighbouring guest pages cannot change the same host page
  // in between.
  auto reconcile = AcquireHostPageReconcileLock();
  return DecommitLocked(address, size);
}

bool BaseHeap::Release(u32 address, u32* out_size) {
  auto reconcile = AcquireHostPageReconcileLock();
  return ReleaseLocked(address, out_size);
}

bool BaseHeap::Protect(u32 address, u32 size, u32 protect, u32* old_protect) {
  auto reconcile = AcquireHostPageReconcileLock();
  return ProtectLocked(address, size, protect, old_protect);
}

bool BaseHeap::ReleaseRange(u32 address, u32 size, u32* out_base, u32* out_size) {
  auto reconcile = AcquireHostPageReconcileLock();
  return ReleaseRangeLocked(address, size, out_base, out_size);
}

// Takes the commit away but leaves the pages reserved in their region, so they can be committed
// again at the same address. A range reaching beyond the heap is cut at its last page, and a size
// of 0 means one page.
bool BaseHeap::DecommitLocked(u32 address, u32 size) {
  const u32 total = GetTotalPageCount();
  if (address < heap_base_ || ((address - heap_base_) >> page_shift_) >= total) return false;
  const u32 first = (address - heap_base_) >> page_shift_;
  const u32 last = static_cast<u32>(std::min<u64>(u64{first} + (RoundToPages(size) >> page_shift_) - 1, total - 1));

  std::lock_guard lock(heap_mutex_);
  u32 charged = 0;
  u32 decommitted = 0;
  for (u32 i = first; i <= last; ++i) {
    PageRecord& record = pages_[i];
    const u32 w1 = record.Word1();
    decommitted += (w1 & PageRecord::kCommittedBit) != 0;
    charged += (w1 & PageRecord::kChargedBit) != 0;
    // The charged bit goes together with the committed bit; left set, it would refund the same
    // page again on release.
    record.SetWord1(w1 & ~(PageRecord::kCommittedBit | PageRecord::kChargedBit));
  }
  committed_pages_.fetch_sub(decommitted, std::memory_order_relaxed);
  if (charged) address_space_->ReleaseBudgetPages(charged * UnitsPerPage());
  return SyncHostPageAccess(first, last);
}

// The caller must hold the heap mutex. The budget refund is made here, so a caller that receives
// the charged count must not refund it a second time.
void BaseHeap::ClearPages(u32 first, u32 count, u32* charged_pages) {
  u32 decommitted = 0;
  u32 charged = 0;
  u32 freed = 0;
  for (u32 i = first; i < first + count; ++i) {
    PageRecord& record = pages_[i];
    const u32 w1 = record.Word1();
    decommitted += (w1 & PageRecord::kCommittedBit) != 0;
    charged += (w1 & PageRecord::kChargedBit) != 0;
    // A region's span can hold pages that are already free (a commit over another region's pages
    // gives the free ones a span reaching over the others); only pages in use become unreserved.
    freed += (w1 & (PageRecord::kReservedBit | PageRecord::kCommittedBit)) != 0;
    record.Clear();
    occupancy_.Clear(i);
  }
  committed_pages_.fetch_sub(decommitted, std::memory_order_relaxed);
  unreserved_pages_.fetch_add(freed, std::memory_order_relaxed);
  if (charged) address_space_->ReleaseBudgetPages(charged * UnitsPerPage());
  *charged_pages = charged;
}

// Takes host access away from released pages if the setting asks for it. A host failure is logged
// but does not stop the release.
void BaseHeap::ProtectReleased(u32 first_page, u64 bytes, const char* operation) {
  if (!memory_settings::ProtectOnRelease()) return;
  // Only whole host pages can lose their access.
  const u32 host_page = HostPageSize();
  const u64 start = u64{heap_base_} + host_address_offset_ + (u64{first_page} << page_shift_);
  // With 4 KiB guest pages on 16 KiB host pages, releasing four pages from offset 0x2000 changes
  // nothing here, because the edges share host pages with neighbours. The later sync settles such
  // pages from the records.
  if (page_size_ != host_page && (start % host_page != 0 || bytes % host_page != 0)) return;
  if (!memory::Protect(TranslateAddress(heap_base_ + (first_page << page_shift_)), bytes,
                       memory::PageAccess::kNoAccess)) {
    log::Write(g_system_log, log::kWarning, "BaseHeap::{} failed due to host VirtualProtect failure", operation);
  }
}

// Frees a whole region, and only when given its first page. For a region of four 4 KiB pages at
// 0x10000, that address frees 0x4000 bytes, while 0x11000 is refused.
bool BaseHeap::ReleaseLocked(u32 address, u32* out_size) {
  std::lock_guard lock(heap_mutex_);
  const u32 total = GetTotalPageCount();
  if (address < heap_base_ || ((address - heap_base_) >> page_shift_) >= total) return false;
  const u32 index = (address - heap_base_) >> page_shift_;
  const PageRecord& record = pages_[index];
  if (!record.InUse() || record.BasePageIndex() != index) {
    log::Write(g_system_log, log::kError, "BaseHeap::Release failed because address is not a region start");
    return false;
  }
  // The region at guest address 0 can never be released as a whole.
  if (heap_base_ == 0 && index == 0) {
    log::Write(g_system_log, log::kError, "BaseHeap::Release: Attempt to free 0!");
    return false;
  }
  // Keeps the count between one page and the end of the heap, so that the clearing below cannot
  // run past the record array.
  const u32 count = std::min(std::max<u32>(record.PageCount(), 1), total - index);
  const u64 bytes = u64{count} << page_shift_;
  if (out_size) *out_size = static_cast<u32>(bytes);

  ProtectReleased(index, bytes, "Release");

  u32 charged = 0;
  ClearPages(index, count, &charged);
  // Must follow ClearPages, since the sync derives host access from the records and would
  // otherwise see the pages as still committed.
  return SyncHostPageAccess(index, index + count - 1);
}

// Frees part of a single region and splits what is left. If pages 13 to 15 of a region covering 10
// to 19 go, pages 10 to 12 keep base 10 with a count of 3, and pages 16 to 19 get base 16 with a
// count of 4.
bool BaseHeap::ReleaseRangeLocked(u32 address, u32 size, u32* out_base, u32* out_size) {
  std::lock_guard lock(heap_mutex_);
  const u32 total = GetTotalPageCount();
  if (size == 0 || address < heap_base_) return false;
  const u64 last64 = (u64{address} + size - 1 - heap_base_) >> page_shift_;
  if (last64 >= total) return false;
  const u32 first = (address - heap_base_) >> page_shift_;
  const u32 last = static_cast<u32>(last64);
  const PageRecord& head = pages_[first];
  if (!head.InUse()) return false;
  // Copied now because head refers to a live record, which ClearPages wipes when it reaches the
  // first page.
  const u32 region_base = head.BasePageIndex();
  const u32 region_end = region_base + head.PageCount();  // one past the region's last page
  if (last >= region_end) return false;
  // The whole range is checked before anything changes, so a refused call leaves every record as
  // it was.
  for (u32 i = first; i <= last; ++i) {
    if (!pages_[i].Reserved()) return false;
  }
  // Only page 0 itself is protected; later pages of a region that starts there can still be
  // released.
  if (heap_base_ == 0 && region_base == 0 && first == 0) {
    log::Write(g_system_log, log::kError, "BaseHeap::ReleaseRange: Attempt to free 0!");
    return false;
  }

  const u32 count = last - first + 1;
  const u64 bytes = u64{count} << page_shift_;
  ProtectReleased(first, bytes, "ReleaseRange");

  u32 charged = 0;
  ClearPages(first, count, &charged);
  // What remains on either side becomes a region of its own. Only pages still in this region are
  // touched: a commit over a neighbour's reserved pages may have left pages of another region (or,
  // after a release there, free pages) inside the span, and those keep their records.
  const auto in_region = [&](u32 i) { return pages_[i].InUse() && pages_[i].BasePageIndex() == region_base; };
  for (u32 i = region_base; i < first; ++i) {
    if (in_region(i)) pages_[i].SetPageCount(first - region_base);
  }
  for (u32 i = last + 1; i < region_end; ++i) {
    if (!in_region(i)) continue;
    pages_[i].SetBasePageIndex(last + 1);
    pages_[i].SetPageCount(region_end - (last + 1));
  }
  if (out_base) *out_base = heap_base_ + (first << page_shift_);
  if (out_size) *out_size = static_cast<u32>(bytes);
  return SyncHostPageAccess(first, last);
}

// Accepts a range only if all its pages are committed and share one region, so a protection change
// cannot spill into a neighbouring allocation.
bool BaseHeap::CheckProtectRangeLocked(u32 address, u32 size) {
  const u32 total = GetTotalPageCount();
  if (size == 0) {
    log::Write(g_system_log, log::kError, "BaseHeap::Protect failed due to zero size");
    return false;
  }
  if (address < heap_base_ || ((address - heap_base_) >> page_shift_) >= total) {
    log::Write(g_system_log, log::kError, "BaseHeap::Protect failed due to out-of-bounds base address {:08X}",
               address);
    return false;
  }
  const u64 last64 = (u64{address} + size - 1 - heap_base_) >> page_shift_;
  if (last64 >= total) {
    log::Write(g_system_log, log::kError, "BaseHeap::Protect failed due to out-of-bounds range ({:08X} bytes from {:08x})",
               size, address);
    return false;
  }
  const u32 first = (address - heap_base_) >> page_shift_;
  // ProtectLocked already holds this mutex when it calls here, so the mutex has to allow a second
  // lock by the same thread.
  std::lock_guard lock(heap_mutex_);
  const u32 region = pages_[first].BasePageIndex();
  for (u32 i = first; i <= static_cast<u32>(last64); ++i) {
    if (pages_[i].BasePageIndex() != region) {
      log::Write(g_system_log, log::kError, "BaseHeap::Protect failed due to request spanning regions");
      return false;
    }
    if (!pages_[i].Committed()) {
      log::Write(g_system_log, log::kError, "BaseHeap::Protect failed due to uncommitted page");
      return false;
    }
  }
  return true;
}

bool BaseHeap::ProtectLocked(u32 address, u32 size, u32 protect, u32* old_protect) {
  std::lock_guard lock(heap_mutex_);
  if (!CheckProtectRangeLocked(address, size)) return false;
  const u32 first = (address - heap_base_) >> page_shift_;
  // Every page the range touches is included: two bytes from offset 0x1FFF on a 4 KiB heap change
  // pages 1 and 2.
  const u32 last = static_cast<u32>((u64{address} + size - 1 - heap_base_) >> page_shift_);
  const u32 count = last - first + 1;

  u32 old = pages_[first].CurrentProtect();
  if (page_size_ >= HostPageSize()) {
    memory::PageAccess old_access = memory::PageAccess::kNoAccess;
    // The host is asked before the records are written, so a failure leaves both the records and
    // old_protect untouched.
    if (!memory::Protect(TranslateAddress(heap_base_ + (first << page_shift_)), u64{count} << page_shift_,
                         ToPageAccess(protect), &old_access)) {
      log::Write(g_system_log, log::kError, "BaseHeap::Protect failed due to host VirtualProtect failure");
      return false;
    }
    // Where guest pages map directly to host pages, the reported old protection is what the host
    // had in force, not what the record says.
    old = FromPageAccess(static_cast<u32>(old_access));
  }
  if (old_protect) *old_protect = old;
  // Only the current protection changes; the one given at allocation stays for QueryRegionInfo to
  // report.
  for (u32 i = first; i <= last; ++i) pages_[i].SetCurrentProtect(protect);
  return SyncHostPageAccess(first, last);
}

// ---------------------------------------------------------------------------------------------
// Queries

bool BaseHeap::QueryRegionInfo(u32 address, HeapAllocation* out) {
  const u32 total = GetTotalPageCount();
  if (address < heap_base_ || ((address - heap_base_) >> page_shift_) >= total) {
    log::Write(g_system_log, log::kError, "BaseHeap::QueryRegionInfo base page out of range");
    return false;
  }
  const u32 index = (address - heap_base_) >> page_shift_;
  std::lock_guard lock(heap_mutex_);
  *out = {};
  // The address is returned as passed in, not rounded down, while the sizes below count whole
  // pages from the page that holds it.
  out->base_address = address;
  const PageRecord& record = pages_[index];
  if (record.InUse()) {
    const u32 region_base = record.BasePageIndex();
    const u32 region_end = std::min(region_base + record.PageCount(), total);
    out->allocation_base = heap_base_ + (region_base << page_shift_);
    out->allocation_protect = record.AllocationProtect();
    out->allocation_size = record.PageCount() << page_shift_;
    out->state = record.State();
    out->protect = record.CurrentProtect();
    u32 run = 1;
    // Counts the pages that look the same from here on. If the third page of an eight-page region
    // is asked for and the sixth has another protection, the run is three pages. The base index is
    // compared as well, because a region's span can contain pages of another region.
    for (u32 i = index + 1; i < region_end; ++i) {
      const PageRecord& next = pages_[i];
      if (next.BasePageIndex() != region_base || next.State() != record.State() ||
          next.CurrentProtect() != record.CurrentProtect()) {
        break;
      }
      ++run;
    }
    out->region_size = run << page_shift_;
  } else {
    // For a free page the size reaches to the next used page or to the end of the heap, and the
    // allocation fields keep their cleared values.
    const u32 used = occupancy_.FindFirst(true, index, total);
    out->region_size = ((used == PageOccupancy::kNone ? total : used) - index) << page_shift_;
  }
  return true;
}

// Gives the length of the whole region whichever of its pages the address falls in, not the bytes
// left from that address.
bool BaseHeap::QuerySize(u32 address, u32* out_size) {
  *out_size = 0;
  const u32 total = GetTotalPageCount();
  if (address < heap_base_ || ((address - heap_base_) >> page_shift_) >= total) {
    log::Write(g_system_log, log::kError, "BaseHeap::QuerySize base page out of range");
    return false;
  }
  std::lock_guard lock(heap_mutex_);
  *out_size = pages_[(address - heap_base_) >> page_shift_].PageCount() << page_shift_;
  return true;
}

// Reads a single record without taking the heap mutex and does not test whether the page is
// committed.
bool BaseHeap::QueryProtect(u32 address, u32* out_protect) const {
  *out_protect = 0;
  const u32 total = GetTotalPageCount();
  if (address < heap_base_ || ((address - heap_base_) >> page_shift_) >= total) {
    log::Write(g_system_log, log::kError, "BaseHeap::QueryProtect base page out of range");
    return false;
  }
  *out_protect = pages_[(address - heap_base_) >> page_shift_].CurrentProtect();
  return true;
}

// Finds the access that holds for every page between two inclusive addresses: two read-write pages
// and one read-only page give read-only. Write-combine counts as writable here, and pages that can
// be written but not read give no access.
memory::PageAccess BaseHeap::QueryRangeAccess(u32 first_address, u32 last_address) {
  // The order of the tests matters: the subtraction is reached only once both addresses are known
  // to lie at or above the heap base.
  if (last_address < first_address || first_address < heap_base_ || last_address - heap_base_ >= heap_size_) {
    return PageAccess::kNoAccess;
  }
  const u32 first = (first_address - heap_base_) >> page_shift_;
  const u32 last = (last_address - heap_base_) >> page_shift_;
  std::lock_guard lock(heap_mutex_);
  bool all_read = true;
  bool all_write = true;
  for (u32 i = first; i <= last; ++i) {
    const u32 p = pages_[i].CurrentProtect();
    all_read &= (p & kProtectRead) != 0;
    all_write &= (p & (kProtectWrite | kProtectWriteCombine)) != 0;
  }
  if (all_read && all_write) return PageAccess::kReadWrite;
  return all_read ? PageAccess::kReadOnly : PageAccess::kNoAccess;
}

// ---------------------------------------------------------------------------------------------
// Host-page reconciliation

bool BaseHeap::HostPageHeapPages(u32 host_page_index, u32* first, u32* last) const noexcept {
  // Host pages are counted from the heap's host base and guest pages from host_address_offset_
  // behind it. With an offset of 0x1000, 4 KiB guest pages and 64 KiB host pages, host page 0
  // holds guest pages 0 to 14 and host page 1 holds 15 to 30.
  const u64 host_page = HostPageSize();
  const u64 begin = std::max<u64>(host_page_index * host_page, host_address_offset_);
  const u64 end = std::min<u64>(u64{host_address_offset_} + heap_size_, (u64{host_page_index} + 1) * host_page);
  if (begin >= end) return false;
  *first = static_cast<u32>((begin - host_address_offset_) >> page_shift_);
  *last = static_cast<u32>((end - host_address_offset_ - 1) >> page_shift_);
  return true;
}

// Combines the guest pages in one host page by taking the widest access any committed one needs.
// One read-write page among read-only ones makes the whole host page read-write, since anything
// less would make valid writes fault.
memory::PageAccess BaseHeap::HostPageAccess(u32 host_page_index, bool watch_aware) const {
  u32 first = 0;
  u32 last = 0;
  if (!HostPageHeapPages(host_page_index, &first, &last)) return PageAccess::kNoAccess;
  bool any_committed = false;
  bool any_read_write = false;
  bool any_read_only = false;
  for (u32 i = first; i <= last; ++i) {
    const PageRecord& record = pages_[i];
    if (!record.Committed()) continue;
    any_committed = true;
    const PageAccess access = ToPageAccess(record.CurrentProtect());
    any_read_write |= access == PageAccess::kReadWrite;
    any_read_only |= access == PageAccess::kReadOnly;
  }
  const bool watched = watch_aware && IsHostPageWriteWatched(host_page_index);
  if (any_committed) {
    // A watched page is held at read-only so that the next write faults and can be noticed.
    if (any_read_write) return watched ? PageAccess::kReadOnly : PageAccess::kReadWrite;
    return any_read_only ? PageAccess::kReadOnly : PageAccess::kNoAccess;
  }
  // With nothing committed, physical heaps stay open unless the release setting is on; other heaps
  // lose their access.
  if (heap_type_ != HeapType::kPhysical || memory_settings::ProtectOnRelease()) return PageAccess::kNoAccess;
  return watched ? PageAccess::kReadOnly : PageAccess::kReadWrite;
}

// The access the host page should really have, with write watches applied; the sync and the fault
// recovery both use it.
memory::PageAccess BaseHeap::GetHostPageAccess(u32 host_page_index) const {
  return HostPageAccess(host_page_index, true);
}

// The access the guest's own protections allow, leaving watches out, so a fault caused by a watch
// can be told apart from a forbidden access.
memory::PageAccess BaseHeap::GetHostPageGuestAccess(u32 host_page_index) const {
  return HostPageAccess(host_page_index, false);
}

// Recomputes every host page touched by the given guest pages and joins neighbours with equal
// access into one host call. The caller must have updated the records first.
bool BaseHeap::SyncHostPageAccess(u32 first_page, u32 last_page) {
  const u64 host_page = HostPageSize();
  if (page_size_ >= host_page) return true;
  const u32 first_host = static_cast<u32>(((u64{first_page} << page_shift_) + host_address_offset_) / host_page);
  const u32 last_host =
      static_cast<u32>((((u64{last_page} + 1) << page_shift_) + host_address_offset_ - 1) / host_page);
  // The heap's offset is left out here because the host page indexes above already include it.
  u8* const host_base = memory_base_ + heap_base_;
  u32 run_start = first_host;
  PageAccess run_access = GetHostPageAccess(first_host);
  // Runs one step past the end to flush the last run. If host pages 3 and 4 need read-write and 5
  // and 6 read-only, the call for 3 and 4 comes at k = 5 and the call for 5 and 6 at k = 7.
  for (u32 k = first_host + 1; k <= last_host + 1; ++k) {
    const PageAccess access = k <= last_host ? GetHostPageAccess(k) : run_access;
    if (k <= last_host && access == run_access) continue;
    if (!memory::Protect(host_base + u64{run_start} * host_page, u64{k - run_start} * host_page, run_access)) {
      log::Write(g_system_log, log::kError, "BaseHeap::SyncHostPageAccess failed for heap {:08X} host pages {}-{}",
                 heap_base_, run_start, k - 1);
      return false;
    }
    run_start = k;
    run_access = access;
  }
  return true;
}

// Used after a fault to see whether the records allow the access that the host refused. If they
// do, the host protection was stale and is set again; otherwise false leaves the fault to other
// handling.
bool BaseHeap::ReapplyHostPageAccess(void* host_pointer, bool write) {
  std::lock_guard lock(heap_mutex_);
  const uintptr_t host_page = HostPageSize();
  const uintptr_t page = reinterpret_cast<uintptr_t>(host_pointer) & ~(host_page - 1);
  const uintptr_t heap_host_base = reinterpret_cast<uintptr_t>(memory_base_ + heap_base_);
  if (page < heap_host_base) return false;
  const u32 k = static_cast<u32>((page - heap_host_base) / host_page);
  // An address just behind the heap finds no guest pages and so counts as no access, which ends in
  // false below.
  const PageAccess access = GetHostPageAccess(k);
  // A write needs full read-write access, while a read is content with any access. A write to a
  // watched page therefore fails this test, and its watch is not removed here.
  if ((write && access == PageAccess::kReadWrite) || (!write && access != PageAccess::kNoAccess)) {
    return memory::ReapplyProtect(reinterpret_cast<void*>(page), host_page, access);
  }
  return false;
}

}  // namespace kiv::kernel
