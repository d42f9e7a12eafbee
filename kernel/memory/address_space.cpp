/*
 * Reserves the console's 4 GiB address space in host memory, with views that show the same
 * physical and image memory at several guest addresses. Initialize creates the backing file, maps
 * the views at one base, sets up the heaps, makes the fixed reservations and only then installs
 * the fault handler; the destructor undoes this, taking the handler away first. Lookups map an
 * address to its heap by range. Function tables live in an image heap behind the code image, and a
 * mutex guards their list.
 */
#include "kernel/memory/address_space.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

#include <fmt/format.h>

#include "base/log.h"
#include "base/memory/virtual_memory.h"
#include "kernel/log_categories.h"
#include "kernel/memory/guest_range.h"
#include "kernel/memory/memory_settings.h"

namespace kiv::kernel {
namespace {

using memory::PageAccess;

std::atomic<GuestAddressSpace*> g_current_address_space{nullptr};

// One mapping: size bytes of the backing file from file_offset appear at the base plus
// host_offset. Rows with equal file offsets are aliases, so a write through one shows in the
// other.
struct ViewLayout {
  u64 host_offset;  // from the base B
  u64 file_offset;
  u64 size;
  bool round_file_offset;  // rounded down to the host page size
};

// The nine views, in the order they are mapped. Views 4 and 5 alias the image memory; views 3, 6,
// 7, 8 and 9 all show physical memory (view 8 from 4 KiB in).
constexpr std::array<ViewLayout, GuestAddressSpace::kViewCount> kViews = {{
    {0x0000'0000, 0x0'0000'0000, 0x4000'0000, false},
    {0x4000'0000, 0x0'4000'0000, 0x3F00'0000, true},
    {0x7F00'0000, 0x1'0000'0000, 0x0100'0000, false},
    {0x8000'0000, 0x0'8000'0000, 0x1000'0000, true},
    {0x9000'0000, 0x0'8000'0000, 0x1000'0000, true},
    {0xA000'0000, 0x1'0000'0000, 0x2000'0000, false},
    {0xC000'0000, 0x1'0000'0000, 0x2000'0000, false},
    {0xE000'0000, 0x1'0000'1000, 0x2000'0000, true},
    {0x1'0000'0000, 0x1'0000'0000, 0x2000'0000, false},
}};
// Where the last view ends, 0x100000000 + 0x20000000, and the guard begins.
constexpr u64 kViewsEnd = 0x1'2000'0000;

constexpr u64 kFirstBaseCandidate = 0x1'0000'0000;
constexpr u64 kLastBaseCandidate = 0x8000'0000'0000'0000;

constexpr u32 kMmioWindows[] = {0x7FC80000, 0x7FEA0000};
constexpr u32 kMmioWindowSize = 0x10000;

constexpr u32 kGuestMagicAddress = 0x8000001C;
constexpr u32 kGuestMagic = 0x2A6E3F38;

// Counted in bytes of code address. Table entries take twice that, so this reserve costs 0x20000
// bytes of table.
constexpr u32 kFunctionThunkReserve = 0x10000;

}  // namespace

GuestAddressSpace::GuestAddressSpace()
    : host_page_size_(memory::GetPageSize()), host_allocation_granularity_(memory::GetAllocationGranularity()) {
  // Published before Initialize maps anything, so code that goes through Current must expect a
  // null base, as DescribeGuestCrashAddress does.
  g_current_address_space.store(this, std::memory_order_release);
  InstallCrashAddressDescriber();
}

GuestAddressSpace* GuestAddressSpace::Current() noexcept {
  return g_current_address_space.load(std::memory_order_acquire);
}

GuestAddressSpace::~GuestAddressSpace() {
  // Goes before the memory it reads: a crash during the rest of the teardown no longer looks at
  // this object through the describer.
  RemoveCrashAddressDescriber();
  GuestAddressSpace* self = this;
  // Clears the pointer only if it still names this object; a newer address space that took its
  // place stays current.
  g_current_address_space.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
  // Removed while heaps and views still exist, since the handler uses both.
  UninstallAccessViolationHandler();
  FreeInvalidationCallbacks();
  // A null base means Initialize stopped before the heaps were set up, so there is nothing to
  // dispose.
  if (virtual_membase_) ReleaseHeapMemory();
  UnmapViews();
  if (mapping_) memory::CloseFileMappingHandle(mapping_, file_name_);
  virtual_membase_ = nullptr;
  physical_membase_ = nullptr;
}

// On failure returns false and leaves what was built so far to the destructor, which copes with
// each partial state.
bool GuestAddressSpace::Initialize() {
  // The 0xE0000000 view starts 4 KiB into physical memory. With 16 KiB pages its file offset
  // 0x100001000 would round down to 0x100000000 and the shift would be lost.
  if (host_page_size_ > 0x1000) {
    log::Write(g_system_log, log::kError,
               "The host page size is 0x{:X}, which does not match how this build applies the 0xE0000000 view "
               "offset. Rebuild with the CMake option KIV_PHYSICAL_OFFSET_IN_CODE {}.",
               host_page_size_, "ON");
    return false;
  }

  memory::RemoveStaleFileMappings(kMappingPrefix);
  file_name_ = memory::CreateFileMappingName(kMappingPrefix);
  const u64 granularity = host_allocation_granularity_;
  // Rounds to whole granules with room for the 4 KiB shift. At a granularity of 0x1000 the result
  // is 0x120001000, exactly the end of the 0xE0000000 view in the file.
  const u64 file_size = (0x1'1FFF'FFFFull + 2 * granularity) / granularity * granularity;
  mapping_ = memory::CreateFileMappingHandle(file_name_, file_size, PageAccess::kReadWrite, false);
  if (!mapping_) {
    log::Write(g_system_log, log::kError, "Unable to reserve the 4gb guest address space.");
    return false;
  }

  if (!MapViews()) {
    log::Write(g_system_log, log::kError, "Unable to find a continuous block in the 64bit address space.");
    return false;
  }
  // Set only after each view and the guard are in place; the heaps below compute host addresses
  // from these.
  virtual_membase_ = mapping_base_;
  physical_membase_ = mapping_base_ + kPhysicalOffset;
  log::Write(g_system_log, log::kNotice, "Guest memory mapped at virtual base 0x{:016X}, physical base 0x{:016X}",
             reinterpret_cast<uintptr_t>(virtual_membase_), reinterpret_cast<uintptr_t>(physical_membase_));

  InitializeHeaps();
  MakeStartupReservations();
  if (!ReserveMMIOBlocks()) {
    log::Write(g_system_log, log::kError, "Unable to reserve the MMIO register blocks");
    return false;
  }
  InstallAccessViolationHandler();

  // Physical heaps take their pages top-down: this is physical 0x1FCB0000-0x1FFEFFFF.
  u32 ignored = 0;
  // Relies on MakeStartupReservations having taken the top 64 KiB first: 0x1FFF0000 - 0x340000 =
  // 0x1FCB0000.
  heap_a0000000_.Alloc(0x340000, 0x10000, kAllocReserve, 0, false, &ignored);
  heap_80000000_.Alloc(0x40000, 0x1000, kAllocCommit, kProtectRead | kProtectWrite, false, &ignored);

  // The guest reads the big-endian word 0x2A6E3F38 here.
  StoreBE<u32>(virtual_membase_ + kGuestMagicAddress, kGuestMagic);
  return true;
}

// Tries bases that double from 4 GiB up until the views and the guard all fit at one of them. The
// distances between views are fixed, so a single failure rejects the whole base.
bool GuestAddressSpace::MapViews() {
  const u64 page_mask = ~(u64{host_page_size_} - 1);
  for (u64 base = kFirstBaseCandidate; base != 0; base <<= 1) {
    size_t mapped = 0;
    for (; mapped < kViewCount; ++mapped) {
      const ViewLayout& view = kViews[mapped];
      // Mapping offsets must be page multiples. With 4 KiB pages the mask changes nothing:
      // 0x100001000 stays as it is.
      const u64 file_offset = view.round_file_offset ? view.file_offset & page_mask : view.file_offset;
      void* at = reinterpret_cast<void*>(base + view.host_offset);
      views_[mapped] = static_cast<u8*>(
          memory::MapFileView(mapping_, at, view.size, PageAccess::kReadWrite, file_offset));
      if (!views_[mapped]) break;
    }
    // The guard behind the views: inaccessible, never backed.
    if (mapped == kViewCount) {
      guard_ = static_cast<u8*>(memory::AllocFixed(reinterpret_cast<void*>(base + kViewsEnd), kGuardEnd - kViewsEnd,
                                                   memory::AllocationType::kReserve, PageAccess::kNoAccess));
      if (guard_) {
        mapping_base_ = reinterpret_cast<u8*>(base);
        return true;
      }
    }
    // Gives back what this base did map, also when only the guard failed, so the next attempt
    // starts empty.
    for (size_t i = 0; i < mapped; ++i) {
      memory::UnmapFileView(views_[i], kViews[i].size);
      views_[i] = nullptr;
    }
    if (base == kLastBaseCandidate) break;
  }
  return false;
}

// Skips null entries and clears what it releases, so it works after a failed or partial mapping
// and when called again.
void GuestAddressSpace::UnmapViews() noexcept {
  for (size_t i = 0; i < kViewCount; ++i) {
    if (views_[i]) memory::UnmapFileView(views_[i], kViews[i].size);
    views_[i] = nullptr;
  }
  if (guard_) memory::DeallocFixed(guard_, 0, memory::DeallocationType::kRelease);
  guard_ = nullptr;
  mapping_base_ = nullptr;
}

// The arguments end with first address, size and page size. The physical heap is set up before the
// three heaps that take it as parent. No heap covers 0x7F000000-0x7FFFFFFF, and the last one ends
// at 0xFFD00000; LookupHeap must agree with these ranges.
void GuestAddressSpace::InitializeHeaps() {
  u8* const vm = virtual_membase_;
  heap_00000000_.Initialize(this, vm, HeapType::kVirtual, 0x00000000, 0x40000000, 0x1000);
  heap_40000000_.Initialize(this, vm, HeapType::kVirtual, 0x40000000, 0x3F000000, 0x10000);
  heap_80000000_.Initialize(this, vm, HeapType::kImage, 0x80000000, 0x10000000, 0x10000);
  heap_90000000_.Initialize(this, vm, HeapType::kImage, 0x90000000, 0x10000000, 0x1000);
  heap_physical_.Initialize(this, physical_membase_, HeapType::kPhysical, 0x00000000, 0x20000000, 0x1000);
  heap_a0000000_.Initialize(this, vm, HeapType::kPhysical, 0xA0000000, 0x20000000, 0x10000, &heap_physical_);
  heap_c0000000_.Initialize(this, vm, HeapType::kPhysical, 0xC0000000, 0x20000000, 0x1000000, &heap_physical_);
  heap_e0000000_.Initialize(this, vm, HeapType::kPhysical, 0xE0000000, 0x1FD00000, 0x1000, &heap_physical_);
}

void GuestAddressSpace::MakeStartupReservations() {
  // With zero protection on, guest accesses to the first 64 KiB fault, which exposes null
  // pointers; otherwise that range is readable and writable.
  const u32 zero_protect = memory_settings::ProtectZero() ? 0 : kProtectRead | kProtectWrite;
  heap_00000000_.AllocFixed(0x00000000, 0x10000, 0x10000, kAllocReserve | kAllocCommit, zero_protect);
  {
    // Physical 0x1FFF0000-0x1FFFFFFF is never handed out.
    auto reconcile = heap_physical_.AcquireHostPageReconcileLock();
    heap_physical_.AllocFixedLocked(0x1FFF0000, 0x10000, 0x10000, kAllocReserve, 0);
  }
  // One 16 MiB page at 0xC0000000, which also takes physical 0-16 MiB.
  heap_c0000000_.AllocFixed(0xC0000000, 0x1000000, 0x20, kAllocReserve | kAllocCommit,
                            kProtectRead | kProtectWrite);
  // Commits the whole plain physical view, so host code can reach physical memory there whatever
  // protection the guest heaps set on their own views.
  memory::AllocFixed(physical_membase_, 0x20000000, memory::AllocationType::kCommit, PageAccess::kReadWrite);
}

bool GuestAddressSpace::ReserveMMIOBlocks() {
  if (!virtual_membase_) return false;
  const uintptr_t page = host_page_size_;
  bool ok = true;
  for (const u32 window : kMmioWindows) {
    const uintptr_t host = reinterpret_cast<uintptr_t>(virtual_membase_) + window;
    // Widens the window to whole host pages. With 4 KiB pages the start is already aligned and the
    // length stays 0x10000.
    const uintptr_t start = host & ~(page - 1);
    const u64 length = (kMmioWindowSize + (host - start) + page - 1) & ~(page - 1);
    // No access means that each register read or write faults and can be recognized by
    // IsMMIOWindowAddress. The &= lets the loop try the second window even if the first failed.
    ok &= memory::AllocFixed(reinterpret_cast<void*>(start), length, memory::AllocationType::kCommit,
                             PageAccess::kNoAccess) != nullptr;
  }
  return ok;
}

void GuestAddressSpace::ReleaseHeapMemory() noexcept {
  BaseHeap* const order[] = {&heap_00000000_, &heap_40000000_, &heap_80000000_, &heap_90000000_,
                             &heap_a0000000_, &heap_c0000000_, &heap_e0000000_, &heap_physical_};
  // The physical heap is disposed last, because the three heaps before it were initialized with it
  // as their parent.
  for (BaseHeap* heap : order) heap->Dispose();
}

// ---------------------------------------------------------------------------------------------
// Lookups

const BaseHeap* GuestAddressSpace::LookupHeap(u32 address) const noexcept {
  return const_cast<GuestAddressSpace*>(this)->LookupHeap(address);
}

// The tests run upward, so each needs only its upper bound. 0x7FC80000 passes the first two and
// gets null, as does the space from 0xFFD00000 on: callers must handle null.
BaseHeap* GuestAddressSpace::LookupHeap(u32 address) noexcept {
  if (address <= 0x3FFFFFFF) return &heap_00000000_;
  if (address <= 0x7EFFFFFF) return &heap_40000000_;
  if (address <= 0x7FFFFFFF || address >= 0xFFD00000) return nullptr;
  if (address <= 0x8FFFFFFF) return &heap_80000000_;
  if (address <= 0x9FFFFFFF) return &heap_90000000_;
  if (address <= 0xBFFFFFFF) return &heap_a0000000_;
  if (address <= 0xDFFFFFFF) return &heap_c0000000_;
  return &heap_e0000000_;
}

// Picks the smallest page size that covers the request: 0x4000 physical gives the 64 KiB heap at
// 0xA0000000. Virtual requests above 64 KiB still get the 64 KiB heap, and image heaps are never
// chosen.
BaseHeap* GuestAddressSpace::LookupHeapByType(bool physical, u32 page_size) noexcept {
  if (physical) {
    if (page_size <= 0x1000) return &heap_e0000000_;
    if (page_size <= 0x10000) return &heap_a0000000_;
    return &heap_c0000000_;
  }
  return page_size <= 0x1000 ? static_cast<BaseHeap*>(&heap_00000000_) : &heap_40000000_;
}

u32 GuestAddressSpace::GetPhysicalAddress(u32 address) const noexcept {
  const BaseHeap* heap = LookupHeap(address);
  // 0xFFFFFFFF marks an address with no physical counterpart; 0 can't, because it is a real
  // physical address.
  if (!heap || heap->GetHeapType() != HeapType::kPhysical) return 0xFFFFFFFF;
  return static_cast<const PhysicalHeap*>(heap)->GetPhysicalAddress(address);
}

// Expects a pointer into the virtual range, as the difference is cut to 32 bits: one at the base
// plus 0x100001000 would come out as 0x1000. Null gives 0, the same result as the base itself.
u32 GuestAddressSpace::HostToGuestVirtual(const void* host_pointer) const noexcept {
  if (!host_pointer) return 0;
  return static_cast<u32>(reinterpret_cast<uintptr_t>(host_pointer) - reinterpret_cast<uintptr_t>(virtual_membase_));
}

namespace {

// Debug builds: even a trusted caller's range must stay inside one heap.
void AssertTrustedRange([[maybe_unused]] const GuestAddressSpace& space, [[maybe_unused]] const char* operation,
                        [[maybe_unused]] u32 address, [[maybe_unused]] u32 length) noexcept {
#if KIV_DEBUG
  detail::GuestRangeFailure failure;
  if (!detail::FindGuestRange(space, address, length, GuestAccess::kNone, &failure)) [[unlikely]] {
    log::Fatal(g_system_log, fmt::format("check failed: unchecked guest {} of 0x{:08X} length {} leaves its heap",
                                         operation, address, length));
  }
#endif
}

}  // namespace

void GuestAddressSpace::Zero(u32 address, u32 length) noexcept {
  AssertTrustedRange(*this, "zero", address, length);
  std::memset(virtual_membase_ + address, 0, length);
}

void GuestAddressSpace::Fill(u32 address, u32 length, u8 value) noexcept {
  AssertTrustedRange(*this, "fill", address, length);
  std::memset(virtual_membase_ + address, value, length);
}

// The ranges must not overlap, since memcpy doesn't allow it.
void GuestAddressSpace::Copy(u32 destination, u32 source, u32 length) noexcept {
  AssertTrustedRange(*this, "copy", destination, length);
  AssertTrustedRange(*this, "copy", source, length);
  std::memcpy(virtual_membase_ + destination, virtual_membase_ + source, length);
}

// ---------------------------------------------------------------------------------------------
// Guest function tables

bool GuestAddressSpace::InitializeFunctionTable(u32 code_base, u32 code_size, u32 image_base, u32 image_size) {
  // The table starts right behind the image: base 0x82000000 and size 0x200000 give 0x82200000.
  // The 64-bit sum keeps a wrap visible to the range check below.
  const u64 table = u64{image_base} + image_size;
  // Each 4-byte instruction gets an 8-byte host pointer, hence twice the code size. Code of
  // 0x100000 bytes needs 0x200000 + 0x20000 = 0x220000.
  const u64 length = u64{code_size} * 2 + 2 * kFunctionThunkReserve;
  log::Write(g_system_log, log::kDetail,
             "Initializing function table at {:08X}, size {:08X} for code {:08X}-{:08X} (+{:08X} thunk reserve)",
             table, length, code_base, u64{code_base} + code_size, kFunctionThunkReserve);
  // The table address is fixed by translated code, which computes it the same way: never move it.
  if (table > 0xFFFFFFFF || length > 0xFFFFFFFF ||
      !heap_80000000_.AllocFixed(static_cast<u32>(table), static_cast<u32>(length), 0x10000,
                                 kAllocReserve | kAllocCommit, kProtectRead | kProtectWrite)) {
    log::Write(g_system_log, log::kError, "Failed to allocate function table at {:08X}", table);
    return false;
  }
  // Leaves entries null until SetFunction fills them. Done before the table is listed, so the
  // clearing can't erase an entry that another thread has just set.
  Zero(static_cast<u32>(table), static_cast<u32>(length));
  std::lock_guard lock(function_table_mutex_);
  function_tables_.push_back({static_cast<u32>(table), code_base, code_size, kFunctionThunkReserve});
  return true;
}

// Returns false when no table covers the address or it is misaligned. The range includes the thunk
// reserve behind the code, so functions can be registered there as well.
bool GuestAddressSpace::SetFunction(u32 guest_address, ppc::PPCFunc* function) {
  u64 entry = 0;
  {
    std::lock_guard lock(function_table_mutex_);
    const auto it = std::find_if(function_tables_.begin(), function_tables_.end(), [&](const FunctionTableRecord& r) {
      return r.code_base <= guest_address && guest_address < u64{r.code_base} + r.code_size + r.thunk_reserve;
    });
    if (it == function_tables_.end()) return false;
    // Instructions are 4-byte aligned; any other address would overlap two 8-byte entries.
    if ((guest_address - it->code_base) % 4 != 0) return false;
    // An instruction 8 bytes into the code is the third one, and its entry lies 2 * 8 = 16 bytes
    // into the table.
    entry = it->table_address + 2 * u64{guest_address - it->code_base};
  }
  // 0xFFFFFFF8 is the last address at which an 8-byte entry still fits below 4 GiB.
  if (entry == 0 || entry > 0xFFFFFFF8) return false;
  // Translated code reads the entry concurrently: store the pointer in one aligned access.
  auto* slot = reinterpret_cast<uintptr_t*>(virtual_membase_ + entry);
  std::atomic_ref<uintptr_t>(*slot).store(reinterpret_cast<uintptr_t>(function), std::memory_order_release);
  return true;
}

// Needs the exact code base given to InitializeFunctionTable; an address inside the code doesn't
// match.
bool GuestAddressSpace::DestroyFunctionTable(u32 code_base) {
  FunctionTableRecord record{};
  {
    std::lock_guard lock(function_table_mutex_);
    const auto it = std::find_if(function_tables_.begin(), function_tables_.end(),
                                 [&](const FunctionTableRecord& r) { return r.code_base == code_base; });
    if (it == function_tables_.end()) return false;
    // Copied and erased under the mutex, so SetFunction stops finding the table before its memory
    // is released, and the release below runs without holding this mutex.
    record = *it;
    function_tables_.erase(it);
  }
  log::Write(g_system_log, log::kDetail, "Destroying function table at {:08X}, size {:08X} for code {:08X}-{:08X}",
             record.table_address, 2 * (u64{record.code_size} + record.thunk_reserve), record.code_base,
             u64{record.code_base} + record.code_size);
  heap_80000000_.Release(record.table_address, nullptr);  // takes the heap's reconcile lock when it needs it
  return true;
}

}  // namespace kiv::kernel
