// The Mm address exports: physical allocations in the three physical views, the protect and size
// of any guest address, the title's memory statistics, physical addresses and the image heaps'
// page-table entries.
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

// These two bits of the protect argument choose the page size of a physical allocation; with
// neither set it uses 4 KiB pages.
constexpr u32 kPhysical64KPages = 0x20000000;
constexpr u32 kPhysical16MPages = 0x80000000;

constexpr u32 kStatisticsLength = sizeof(X_MM_STATISTICS);
// Console pages the statistics describe: 512 MiB of 4 KiB pages, less the system's share.
constexpr u32 kTotalPhysicalPages = 0x00020000;
// Taken off the total this leaves 0x1E000 pages, or 480 MiB, which MmQueryStatistics uses when the
// address space has no page budget.
constexpr u32 kKernelPages = 0x00002000;

}  // namespace

// Returns the guest address, or 0 when the protection is refused or the allocation fails. The
// flags are logged but do not affect the allocation.
u32 MmAllocatePhysicalMemoryEx(u32 flags, u32 size, u32 protect, u32 minimum_address, u32 maximum_address,
                               u32 alignment) {
  GuestAddressSpace& space = CallerAddressSpace();
  log::Write(g_kernel_log, log::kTrace,
             "MmAllocatePhysicalMemoryEx flags={:#x} size={:#x} protect={:#x} min={:#x} max={:#x} align={:#x}", flags,
             size, protect, minimum_address, maximum_address, alignment);
  // Either the read-only or the read-write bit must be present; otherwise the call ends before
  // anything is allocated.
  if ((protect & (kPageReadOnly | kPageReadWrite)) == 0) {
    log::Write(g_kernel_log, log::kError, "MmAllocatePhysicalMemoryEx: bad protection bits");
    return 0;
  }
  // The 64 KiB bit is tested first, so it wins when both size bits are set.
  const u32 page_size = (protect & kPhysical64KPages) ? 0x10000 : (protect & kPhysical16MPages) ? 0x1000000 : 0x1000;
  const u32 address = space.AllocPhysical(size, page_size, GuestProtectWithCacheBits(protect), minimum_address,
                                          maximum_address, alignment);
  if (address != 0) log::Write(g_kernel_log, log::kTrace, "MmAllocatePhysicalMemoryEx -> addr={:#x}", address);
  return address;
}

// Leaves placement open: the whole 32-bit address range is allowed, and the alignment is passed as
// 0.
u32 MmAllocatePhysicalMemory(u32 flags, u32 size, u32 protect) {
  return MmAllocatePhysicalMemoryEx(flags, size, protect, 0, 0xFFFFFFFF, 0);
}

// The type is only logged; the heap is found from the address alone. An address that belongs to no
// heap is ignored, and the title is told nothing either way.
void MmFreePhysicalMemory(u32 type, u32 address) {
  GuestAddressSpace& space = CallerAddressSpace();
  log::Write(g_kernel_log, log::kTrace, "MmFreePhysicalMemory type={:#x} addr={:#x}", type, address);
  if (BaseHeap* heap = space.LookupHeap(address)) heap->Release(address);
}

// An answer of 0 covers three cases alike: no heap at the address, a query that fails, and a page
// whose protection is zero. Other values are translated from the heap's own protection bits.
u32 MmQueryAddressProtect(u32 address) {
  GuestAddressSpace& space = CallerAddressSpace();
  const BaseHeap* heap = space.LookupHeap(address);
  u32 protect = 0;
  if (!heap || !heap->QueryProtect(address, &protect) || protect == 0) return 0;
  return NTProtectFromGuest(protect);
}

// Returns nothing, so a refused request is silent: the pages simply keep their protection. That
// happens for a protect value that fails HasOneAccessBit, an address outside every heap, and the
// image heaps.
void MmSetAddressProtect(GuestPtr<void> address, u32 size, u32 protect) {
  GuestAddressSpace& space = CallerAddressSpace();
  if (!HasOneAccessBit(protect)) return;
  BaseHeap* heap = space.LookupHeap(address.address());
  if (!heap || heap->GetHeapType() == HeapType::kImage) return;
  heap->Protect(address.address(), size, GuestProtectWithCacheBits(protect));
}

// A result of 0 means that no heap holds the address or that the heap could not give a size.
u32 MmQueryAllocationSize(u32 address) {
  GuestAddressSpace& space = CallerAddressSpace();
  BaseHeap* heap = space.LookupHeap(address);
  u32 size = 0;
  if (!heap || !heap->QuerySize(address, &size)) return 0;
  return size;
}

// The title fills in the record's length before the call, and the rest is written only once that
// length and the memory behind it have been checked. Every error return comes before the first
// write, so a failed call leaves the record as it was.
u32 MmQueryStatistics(GuestPtr<X_MM_STATISTICS> statistics) {
  GuestAddressSpace& space = CallerAddressSpace();
  if (!statistics) return kStatusInvalidParameter;
  // The length word is checked by itself first, because a caller with a shorter buffer should get
  // the too-small status rather than an access violation for bytes it never offered.
  be<u32>* length_word = CallerWord(space, statistics.address());
  if (!length_word) return kStatusAccessViolation;
  // Kept in a local because clearing the record below also wipes the title's length, which is then
  // put back. A length above the record size is accepted and returned unchanged, but only
  // kStatisticsLength bytes are written.
  const u32 length = *length_word;
  if (length < kStatisticsLength) return kStatusBufferTooSmall;
  auto* record = reinterpret_cast<X_MM_STATISTICS*>(CallerBytes(space, statistics.address(), kStatisticsLength));
  if (!record) return kStatusAccessViolation;

  // One address from each of the three physical views, to find the heap that serves it; their page
  // counts are gathered in a single call.
  BaseHeap* const views[] = {space.LookupHeap(0xA0000000), space.LookupHeap(0xC0000000), space.LookupHeap(0xE0000000)};
  u32 unreserved_pages = 0;
  u32 reserved_pages = 0;
  u32 reserved_units = 0;
  u64 reserved_bytes = 0;
  GuestAddressSpace::GetHeapsPageStats(views, 3, &unreserved_pages, &reserved_pages, &reserved_units, &reserved_bytes);
  const u32 budget = space.GetBudgetPages();
  // Both figures must come from the same source: with a budget, its pages and the title's pages;
  // without one, the fixed total and the units reserved in the views. Mixing them would make the
  // difference below meaningless.
  const u32 available = budget != 0 ? budget : kTotalPhysicalPages - kKernelPages;
  const u32 used = budget != 0 ? space.GetTitlePages() : reserved_units;

  *record = X_MM_STATISTICS{};
  record->length = length;
  record->total_physical_pages = kTotalPhysicalPages;
  record->kernel_pages = kKernelPages;
  // The subtraction is unsigned, so use beyond the limit has to be caught: 0x1E000 available and
  // 0x1E001 used would otherwise report 0xFFFFFFFF free pages.
  record->title_available_pages = available > used ? available - used : 0;
  record->title_total_virtual_memory_bytes = 0x2FFE0000;
  record->title_reserved_virtual_memory_bytes = static_cast<u32>(reserved_bytes);
  record->title_physical_pages = 0x00001000;
  record->title_pool_pages = 0x00000010;
  for (be<u32>* word : {&record->title_stack_pages, &record->title_image_pages, &record->title_heap_pages,
                        &record->title_virtual_pages, &record->title_page_table_pages, &record->title_cache_pages}) {
    *word = 0x00000100;
  }
  // Pages are numbered from 0, so this is kTotalPhysicalPages less one.
  record->highest_physical_page = 0x0001FFFF;
  return kStatusSuccess;
}

u32 MmGetPhysicalAddress(u32 address) {
  GuestAddressSpace& space = CallerAddressSpace();
  u32 physical = space.GetPhysicalAddress(address);
  // The address space's failure value becomes 0 for the title, which therefore cannot tell a
  // failed translation from physical address 0.
  if (physical == 0xFFFFFFFF) physical = 0;
  log::Write(g_kernel_log, log::kTrace, "MmGetPhysicalAddress -> addr={:#x} -> {:#x}", address, physical);
  return physical;
}

// Nothing is mapped: the address comes back unchanged, and the first argument is ignored.
u32 MmMapIoSpace(Unused, u32 address) { return address; }

u32 KeGetImagePageTableEntry(u32 address) {
  GuestAddressSpace& space = CallerAddressSpace();
  const BaseHeap* heap = space.LookupHeap(address);
  if (!heap || heap->GetHeapType() != HeapType::kImage) return 0;
  const u32 page = (address - heap->GetHeapBase()) >> heap->GetPageShift();
  // The low 20 bits hold the page number within the heap, and 0x40000000 marks pages smaller than
  // 64 KiB. An address 0x20000 past the heap base gives 0x00000002 with 64 KiB pages and
  // 0x40000020 with 4 KiB pages.
  return (page | (heap->GetPageSize() < 0x10000 ? 0x40000000u : 0u)) & 0x400FFFFFu;
}

u32 MmIsAddressValid(u32 address) {
  GuestAddressSpace& space = CallerAddressSpace();
  BaseHeap* heap = space.LookupHeap(address);
  // The range starts and ends at the same address, so only the access at that address counts. An
  // address without a heap is reported as not valid.
  return heap && heap->QueryRangeAccess(address, address) != memory::PageAccess::kNoAccess ? 1 : 0;
}

}  // namespace kiv::kernel::xboxkrnl

KIV_WRAPPED_EXPORT(MmAllocatePhysicalMemoryEx, kiv::kernel::xboxkrnl::MmAllocatePhysicalMemoryEx)
KIV_WRAPPED_EXPORT(MmAllocatePhysicalMemory, kiv::kernel::xboxkrnl::MmAllocatePhysicalMemory)
KIV_WRAPPED_EXPORT(MmFreePhysicalMemory, kiv::kernel::xboxkrnl::MmFreePhysicalMemory)
KIV_WRAPPED_EXPORT(MmQueryAddressProtect, kiv::kernel::xboxkrnl::MmQueryAddressProtect)
KIV_WRAPPED_EXPORT(MmSetAddressProtect, kiv::kernel::xboxkrnl::MmSetAddressProtect)
KIV_WRAPPED_EXPORT(MmQueryAllocationSize, kiv::kernel::xboxkrnl::MmQueryAllocationSize)
KIV_WRAPPED_EXPORT(MmQueryStatistics, kiv::kernel::xboxkrnl::MmQueryStatistics)
KIV_WRAPPED_EXPORT(MmGetPhysicalAddress, kiv::kernel::xboxkrnl::MmGetPhysicalAddress)
KIV_WRAPPED_EXPORT(MmMapIoSpace, kiv::kernel::xboxkrnl::MmMapIoSpace)
KIV_WRAPPED_EXPORT(KeGetImagePageTableEntry, kiv::kernel::xboxkrnl::KeGetImagePageTableEntry)
KIV_WRAPPED_EXPORT(MmIsAddressValid, kiv::kernel::xboxkrnl::MmIsAddressValid)
