// The virtual-memory exports: titles reserve, commit, decommit, release, protect and query pages of
// the two virtual heaps (4 KiB pages below 0x40000000, 64 KiB pages from 0x40000000). The words
// the pointer arguments name must be readable and writable guest memory (else 0xC0000005), so an
// operation that has changed the heap always writes its results back.
#include <algorithm>

#include "base/log.h"
#include "kernel/log_categories.h"
#include "kernel/memory/address_space.h"
#include "kernel/memory/base_heap.h"
#include "kernel/xboxkrnl/caller_memory.h"
#include "kernel/xboxkrnl/export_frame.h"
#include "kernel/xboxkrnl/memory_protection.h"
#include "kernel/xboxkrnl/memory_records.h"
#include "kernel/xboxkrnl/nt_status.h"

namespace kiv::kernel::xboxkrnl {
namespace {

constexpr u32 kMemCommitType = 0x1000;
constexpr u32 kMemReserveType = 0x2000;
constexpr u32 kMemDecommitType = 0x4000;
constexpr u32 kMemReleaseType = 0x8000;
constexpr u32 kMemResetType = 0x80000;
constexpr u32 kMemTopDown = 0x100000;
constexpr u32 kMemNoZero = 0x800000;
constexpr u32 kMemLargePages = 0x20000000;

// Apart from being traced, the region argument is only checked against this bound; it does not
// choose a heap.
constexpr u32 kRegionMaximum = 2;

// Computed in 64 bits so that an end near 4 GiB does not wrap. The mask is widened before it is
// inverted, or it would clear the upper half. The alignment must be a power of two: 0x1001 at
// 0x1000 gives 0x2000.
constexpr u64 AlignUp(u64 value, u32 alignment) noexcept { return (value + alignment - 1) & ~u64{alignment - 1}; }
constexpr u32 AlignDown(u32 value, u32 alignment) noexcept { return value & ~(alignment - 1); }

// A size word with bit 31 set stands for its negation.
constexpr u32 RequestedSize(u32 word) noexcept { return (word & 0x80000000u) ? 0u - word : word; }

// Accepts commit, reserve or both with their modifier bits, or reset alone. The first mask refuses
// bits outside the permitted set, the second demands one of commit, reserve or reset, and the
// third bars reset from joining another permitted bit: 0x3000 passes, 0x100000 and 0x81000 do not.
constexpr bool IsValidAllocationType(u32 type) noexcept {
  if (type & 0x9F67CFFFu) return false;
  if ((type & 0x83000u) == 0) return false;
  return !((type & kMemResetType) && (type & 0x60903000u));
}

// Null stands for an address in no heap as well as for one in a heap of another type;
// NtFreeVirtualMemory, which answers the two differently, does its own lookup.
BaseHeap* VirtualHeapAt(GuestAddressSpace& space, u32 address) noexcept {
  BaseHeap* heap = space.LookupHeap(address);
  return heap && heap->GetHeapType() == HeapType::kVirtual ? heap : nullptr;
}

// The runs of [start, start + length) that were not committed before a fixed commit: those, and
// only those, come back zeroed (the decommitted pages keep their bytes in the heap).
class UncommittedRuns {
 public:
  // Must run before the commit, since afterwards the whole range reads as committed. With only the
  // page at 0x11000 committed, a range of 0x4000 from 0x10000 yields the runs 0x10000 (0x1000
  // long) and 0x12000 (0x2000 long).
  void Collect(BaseHeap& heap, u32 start, u64 length) {
    const u64 end = u64{start} + length;
    const u64 heap_end = u64{heap.GetHeapBase()} + heap.GetHeapSize();
    for (u64 at = start; at < std::min(end, heap_end);) {
      HeapAllocation info;
      // A region of size 0 would leave the cursor in place and the loop would not end.
      if (!heap.QueryRegionInfo(static_cast<u32>(at), &info) || info.region_size == 0) break;
      const u64 run_end = std::min(at + info.region_size, end);
      if ((info.state & kAllocCommit) == 0) Add(static_cast<u32>(at), static_cast<u32>(run_end - at));
      at = run_end;
    }
  }
  // A whole fresh allocation.
  void Add(u32 address, u32 length) { runs_.push_back({address, length}); }
  // Zeroes each run; a run the guest may not write is made writable for it and then given the
  // requested protect back. Each run lies inside one region, so each protect change applies whole.
  void Zero(GuestAddressSpace& space, BaseHeap& heap, bool writable, u32 protect) const noexcept {
    for (const Run& run : runs_) {
      if (!writable && !heap.Protect(run.address, run.length, kProtectRead | kProtectWrite)) continue;
      space.Zero(run.address, run.length);
      if (!writable) heap.Protect(run.address, run.length, protect);
    }
  }

 private:
  struct Run {
    u32 address;
    u32 length;
  };
  std::vector<Run> runs_;
};

}  // namespace

u32 NtAllocateVirtualMemory(GuestPtr<be<u32>> base_pointer, GuestPtr<be<u32>> size_pointer, u32 type, u32 protect,
                            u32 region) {
  GuestAddressSpace& space = CallerAddressSpace();
  // Fetched ahead of the checks so that the trace line can show the values; refusals come
  // afterwards.
  be<u32>* base_word = base_pointer ? CallerWord(space, base_pointer.address()) : nullptr;
  be<u32>* size_word = size_pointer ? CallerWord(space, size_pointer.address()) : nullptr;
  log::Write(g_kernel_log, log::kTrace, "NtAllocateVirtualMemory base={:#x} size={:#x} type={:#x} protect={:#x} region={}",
             base_word ? u32{*base_word} : 0u, size_word ? u32{*size_word} : 0u, type, protect, region);
  // A null pointer is a bad parameter, while a non-null one to memory the caller cannot use is an
  // access violation, so the two tests stay separate.
  if (region > kRegionMaximum || !base_pointer || !size_pointer) return kStatusInvalidParameter;
  if (!base_word || !size_word) return kStatusAccessViolation;
  const u32 requested_base = *base_word;
  const u32 requested_size = RequestedSize(*size_word);
  if (*size_word == 0 || !IsValidAllocationType(type)) return kStatusInvalidParameter;
  if (!IsValidNTProtect(protect)) return kStatusInvalidPageProtection;

  BaseHeap* heap = nullptr;
  // Used for requests without a base; a base brings its own heap's page size, and the large-page
  // bit then has no say.
  u32 page_size = (type & kMemLargePages) ? 0x10000 : 0x1000;
  if (requested_base != 0) {
    heap = VirtualHeapAt(space, requested_base);
    if (!heap) return kStatusInvalidParameter;
    page_size = heap->GetPageSize();
  }
  // A fixed range covers every page the request touches: from the base's page to the page of its
  // last byte. A base below one page counts as no base.
  const u32 start = AlignDown(requested_base, page_size);
  // Base 0x11800 and size 0x1000 with 4 KiB pages touch two pages: start 0x11000, end 0x12800
  // rounded to 0x13000, length 0x2000. Without a base even a small request is rounded up to 64
  // KiB.
  const u64 length = start != 0 ? AlignUp(u64{requested_base} + requested_size, page_size) - start
                                : AlignUp(requested_size, 0x10000);
  if (length > 0xFFFFFFFFu) return kStatusNoMemory;
  const u32 size = static_cast<u32>(length);

  // Reset leaves the heap and the page contents alone and only reports the rounded range.
  if (type & kMemResetType) {
    *base_word = start;
    *size_word = size;
    return kStatusSuccess;
  }

  const u32 allocation_type = ((type & kMemReserveType) ? kAllocReserve : 0) |
                              ((type & kMemCommitType) ? kAllocCommit | kAllocCharge : 0);
  const u32 guest_protect = GuestProtectFromNT(protect);
  const bool zero = (type & kMemCommitType) && !(type & kMemNoZero);
  u32 address = 0;
  UncommittedRuns fresh;
  if (start == 0) {
    heap = space.LookupHeapByType(false, page_size);
    // Address 0 is the one failure mark for both branches, so it is put back to 0 whatever a
    // failed Alloc left there.
    if (!heap->Alloc(size, page_size, allocation_type, guest_protect, (type & kMemTopDown) != 0, &address)) address = 0;
  } else {
    // Recorded while the old state is still visible; if AllocFixed then fails, the runs are
    // dropped unused.
    if (zero) fresh.Collect(*heap, start, size);
    if (heap->AllocFixed(start, size, page_size, allocation_type, guest_protect)) address = start;
  }
  if (address == 0) return kStatusNoMemory;

  if (zero) {
    if (start == 0) fresh.Add(address, size);
    fresh.Zero(space, *heap, IsWritableNTProtect(protect), guest_protect);
  }

  *base_word = address;
  *size_word = size;
  log::Write(g_kernel_log, log::kTrace, "NtAllocateVirtualMemory -> 0x0 addr={:#x} size={:#x}", address, size);
  return kStatusSuccess;
}

u32 NtFreeVirtualMemory(GuestPtr<be<u32>> base_pointer, GuestPtr<be<u32>> size_pointer, u32 free_type, u32 region) {
  GuestAddressSpace& space = CallerAddressSpace();
  be<u32>* base_word = base_pointer ? CallerWord(space, base_pointer.address()) : nullptr;
  be<u32>* size_word = size_pointer ? CallerWord(space, size_pointer.address()) : nullptr;
  log::Write(g_kernel_log, log::kTrace, "NtFreeVirtualMemory base={:#x} size={:#x} type={:#x} region={}",
             base_word ? u32{*base_word} : 0u, size_word ? u32{*size_word} : 0u, free_type, region);
  // The type is compared whole, so release and decommit together (0xC000) are refused.
  if (region > kRegionMaximum || (free_type != kMemReleaseType && free_type != kMemDecommitType) || !base_pointer ||
      !size_pointer) {
    return kStatusInvalidParameter;
  }
  if (!base_word || !size_word) return kStatusAccessViolation;
  const u32 base = *base_word;
  // Taken as it stands, without the negation that NtAllocateVirtualMemory applies to its size
  // word.
  const u32 size = *size_word;
  if (base == 0) return kStatusMemoryNotAllocated;
  BaseHeap* heap = space.LookupHeap(base);
  if (!heap) return kStatusMemoryNotAllocated;
  if (heap->GetHeapType() != HeapType::kVirtual) return kStatusInvalidParameter;

  if (free_type == kMemDecommitType) {
    // Decommitting 0 bytes succeeds with both words unchanged, whereas a release with size 0 frees
    // what was allocated at the base and reports its size.
    if (size == 0) return kStatusSuccess;
    const u32 page_size = heap->GetPageSize();
    const u32 start = AlignDown(base, page_size);
    const u64 length = AlignUp(u64{base} + size, page_size) - start;
    // With 4 KiB pages, a size of 0xFFFFFFFF from base 0x10000 rounds to 0x100000000, which the
    // cast would cut to 0; the test ahead of it refuses that.
    if (length > 0xFFFFFFFFu || !heap->Decommit(start, static_cast<u32>(length))) return kStatusUnsuccessful;
    *base_word = start;
    *size_word = static_cast<u32>(length);
  } else if (size != 0) {
    u32 released_base = 0;
    u32 released_size = 0;
    // The heap says which range it released, and that range, not the request, goes back to the
    // caller.
    if (!heap->ReleaseRange(base, size, &released_base, &released_size)) return kStatusUnsuccessful;
    *base_word = released_base;
    *size_word = released_size;
  } else {
    u32 region_size = 0;
    if (!heap->Release(base, &region_size)) return kStatusUnsuccessful;
    *base_word = base;
    *size_word = region_size;
  }
  log::Write(g_kernel_log, log::kTrace, "NtFreeVirtualMemory -> 0x0");
  return kStatusSuccess;
}

u32 NtQueryVirtualMemory(u32 address, GuestPtr<X_MEMORY_BASIC_INFORMATION> information, u32 region) {
  GuestAddressSpace& space = CallerAddressSpace();
  if (region > kRegionMaximum || !information) return kStatusInvalidParameter;
  BaseHeap* heap = space.LookupHeap(address);
  HeapAllocation info;
  // Looked up before the record is checked, so an address outside the heaps answers invalid
  // parameter even when the record is unusable.
  if (!heap || !heap->QueryRegionInfo(address, &info)) return kStatusInvalidParameter;
  auto* record = reinterpret_cast<X_MEMORY_BASIC_INFORMATION*>(
      CallerBytes(space, information.address(), sizeof(X_MEMORY_BASIC_INFORMATION)));
  if (!record) return kStatusAccessViolation;
  record->base_address = address;
  record->allocation_base = info.allocation_base;
  record->allocation_protect = NTProtectFromGuest(info.allocation_protect);
  record->region_size = info.region_size;
  // Commit is tested first because a region can carry both flags: reserved and committed reports
  // as committed, reserved alone as reserved, neither as free.
  record->state = (info.state & kAllocCommit) ? kMemCommit : (info.state & kAllocReserve) ? kMemReserve : kMemFree;
  record->protect = NTProtectFromGuest(info.protect);
  record->type = kMemPrivate;
  return kStatusSuccess;
}

u32 NtProtectVirtualMemory(GuestPtr<be<u32>> base_pointer, GuestPtr<be<u32>> size_pointer, u32 new_protect,
                           GuestPtr<be<u32>> old_protect_pointer, u32 region) {
  GuestAddressSpace& space = CallerAddressSpace();
  if (region > kRegionMaximum || !base_pointer || !size_pointer) return kStatusInvalidParameter;
  be<u32>* base_word = CallerWord(space, base_pointer.address());
  be<u32>* size_word = CallerWord(space, size_pointer.address());
  be<u32>* old_word = old_protect_pointer ? CallerWord(space, old_protect_pointer.address()) : nullptr;
  // The old-protection word is optional, but one that is given must be usable; this is settled
  // before Protect, so a refusal here leaves the pages unchanged.
  if (!base_word || !size_word || (old_protect_pointer && !old_word)) return kStatusAccessViolation;
  const u32 base = *base_word;
  const u32 size = *size_word;
  if (size == 0) return kStatusInvalidParameter;
  if (!IsValidNTProtect(new_protect)) return kStatusInvalidPageProtection;
  BaseHeap* heap = VirtualHeapAt(space, base);
  if (!heap) return kStatusInvalidParameter;
  // Every page the range touches, as the allocation covers them.
  const u32 page_size = heap->GetPageSize();
  // In a heap of 64 KiB pages, base 0x40011000 and size 0x100 become start 0x40010000 and length
  // 0x10000, so the whole page changes and the caller gets the widened range back.
  const u32 start = AlignDown(base, page_size);
  const u64 length = AlignUp(u64{base} + size, page_size) - start;
  u32 old_protect = 0;
  if (length > 0xFFFFFFFFu ||
      !heap->Protect(start, static_cast<u32>(length), GuestProtectFromNT(new_protect), &old_protect)) {
    return kStatusAccessDenied;
  }
  *base_word = start;
  *size_word = static_cast<u32>(length);
  if (old_word) *old_word = NTProtectFromGuest(old_protect);
  return kStatusSuccess;
}

}  // namespace kiv::kernel::xboxkrnl

KIV_WRAPPED_EXPORT(NtAllocateVirtualMemory, kiv::kernel::xboxkrnl::NtAllocateVirtualMemory)
KIV_WRAPPED_EXPORT(NtFreeVirtualMemory, kiv::kernel::xboxkrnl::NtFreeVirtualMemory)
KIV_WRAPPED_EXPORT(NtQueryVirtualMemory, kiv::kernel::xboxkrnl::NtQueryVirtualMemory)
KIV_WRAPPED_EXPORT(NtProtectVirtualMemory, kiv::kernel::xboxkrnl::NtProtectVirtualMemory)
