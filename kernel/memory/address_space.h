#pragma once
// The title's 32-bit big-endian guest address space. All guest memory is one host memory file,
// mapped nine times over at a searched base B so that the console's aliased ranges share bytes:
//
//   guest 0x00000000-0x3FFFFFFF  virtual, 4 KiB pages        guest 0x80000000-0x8FFFFFFF  image, 64 KiB
//   guest 0x40000000-0x7EFFFFFF  virtual, 64 KiB pages       guest 0x90000000-0x9FFFFFFF  the same image bytes, 4 KiB
//   guest 0x7F000000-0x7FFFFFFF  physical 0-16 MiB (MMIO)    guest 0xA0000000, 0xC0000000, 0xE0000000: physical views
//   host  B + 0x1'0000'0000      the plain physical range (512 MiB)
//
// Behind the last view an inaccessible guard reaches B + 0x3'0000'0000, so any membase + u32 + u32
// stays inside our own mappings. Eight page heaps keep the per-page guest state.
#include <atomic>
#include <filesystem>
#include <mutex>
#include <vector>

#include "base/memory/file_mapping.h"
#include "base/memory/guest_membase.h"
#include "base/types.h"
#include "kernel/memory/access_violation.h"
#include "kernel/memory/physical_heap.h"
#include "kernel/memory/reconcile_mutex.h"
#include "kernel/memory/system_heap.h"
#include "kernel/memory/virtual_heap.h"
#include "kernel/memory/write_watch.h"
#include "ppc/context.h"

namespace kiv::kernel {

class KIV_EXPORT GuestAddressSpace : public ISystemHeap {
 public:
  static constexpr const char* kMappingPrefix = "zemra_memory_";
  static constexpr u64 kPhysicalOffset = 0x1'0000'0000;  // physical membase - virtual membase
  static constexpr u64 kGuardEnd = 0x3'0000'0000;        // the guard reaches B + this
  static constexpr u32 kViewCount = 9;

  GuestAddressSpace();
  GuestAddressSpace(const GuestAddressSpace&) = delete;
  GuestAddressSpace& operator=(const GuestAddressSpace&) = delete;
  ~GuestAddressSpace() override;

  // Maps the memory, builds the heaps and makes the start-up reservations. False, with the reason
  // logged, on failure; the destructor undoes whatever was made.
  bool Initialize();

  // The live address space of the process, or null.
  static GuestAddressSpace* Current() noexcept;

  // ISystemHeap.
  u32 SystemHeapAlloc(u32 size, u32 alignment, u32 flags) override;
  void SystemHeapFree(u32 address, u32* out_size) override;
  bool IsAddressMapped(u32 address) const override { return LookupHeap(address) != nullptr; }
  u32 AllocPhysical(u32 size, u32 page_size, u32 protect, u32 min_physical_address, u32 max_physical_address,
                    u32 alignment) override;

  // Lookups: pure functions of the address.
  BaseHeap* LookupHeap(u32 address) noexcept;
  const BaseHeap* LookupHeap(u32 address) const noexcept;
  BaseHeap* LookupHeapByType(bool physical, u32 page_size) noexcept;
  VirtualHeap* GetPhysicalHeap() noexcept { return &heap_physical_; }
  const VirtualHeap* GetPhysicalHeap() const noexcept { return &heap_physical_; }
  // The physical address behind a physical-view address; 0xFFFFFFFF for any other address.
  u32 GetPhysicalAddress(u32 address) const noexcept;
  // The guest address of a host pointer into the virtual views (0 for null).
  u32 HostToGuestVirtual(const void* host_pointer) const noexcept;

  u8* GetVirtualMembase() const noexcept { return virtual_membase_; }
  u8* GetPhysicalMembase() const noexcept { return physical_membase_; }
  memory::GuestMembase GetMembase() const noexcept { return memory::GuestMembase(virtual_membase_); }
  const std::filesystem::path& GetFileName() const noexcept { return file_name_; }
  u32 GetHostPageSize() const noexcept { return host_page_size_; }
  u32 GetHostAllocationGranularity() const noexcept { return host_allocation_granularity_; }
  // The searched base and the guard region behind the views (for diagnostics and tests).
  u8* GetMappingBase() const noexcept { return mapping_base_; }
  u8* GetGuardBegin() const noexcept { return guard_; }
  u8* GetGuardEnd() const noexcept { return guard_ ? mapping_base_ + kGuardEnd : nullptr; }

  // Plain byte operations through the virtual membase, for trusted callers only (memory the caller
  // has just allocated, tables it owns): no range or access check, no locks, no fault recovery, so a
  // bad range or a page lost meanwhile ends the process. Debug builds check that each range stays
  // inside one heap. Anything that takes an address or a length from a title goes through
  // GuestMemory or CheckGuestRange instead.
  void Zero(u32 address, u32 length) noexcept;
  void Fill(u32 address, u32 length, u8 value) noexcept;
  void Copy(u32 destination, u32 source, u32 length) noexcept;
  void PlotProfile() const noexcept {}

  // Guest function tables, filled by the function dispatcher: T = image base + image size holds an
  // 8-byte host function pointer for each 4-byte guest instruction of the code range and of the
  // 64 KiB thunk reserve after it. Translated code computes the same table address.
  bool InitializeFunctionTable(u32 code_base, u32 code_size, u32 image_base, u32 image_size);
  bool SetFunction(u32 guest_address, ppc::PPCFunc* function);
  bool DestroyFunctionTable(u32 code_base);

  // Step 8 of Initialize alone: commits the two MMIO register windows with no host access.
  bool ReserveMMIOBlocks();

  // The title memory budget, in 4 KiB units.
  void SetBudget(u32 megabytes) noexcept;
  u32 GetTitlePages() const noexcept { return title_pages_.load(std::memory_order_relaxed); }
  u32 GetBudgetPages() const noexcept { return budget_pages_.load(std::memory_order_relaxed); }
  bool ReserveBudgetPages(u32 units) noexcept;
  void ReleaseBudgetPages(u32 units) noexcept;
  static void GetHeapsPageStats(BaseHeap* const* heaps, u32 count, u32* unreserved_pages, u32* reserved_pages,
                                u32* reserved_units, u64* reserved_bytes) noexcept;

  HostPageReconcileMutex& HostPageReconcileMutexRef() noexcept { return reconcile_mutex_; }

  // Access violations and physical write watching.
  // The handler's decision for a fault that a caller caught itself; writes no note for MMIO.
  AccessViolationResult HandleAccessViolation(void* host_address, bool write);
  // Returns the handle that unregisters the callback; callbacks run in registration order.
  void* RegisterPhysicalMemoryInvalidationCallback(PhysicalInvalidationCallback callback, void* context);
  void UnregisterPhysicalMemoryInvalidationCallback(void* handle);
  // Watches the physical range in the 0xA0000000, 0xC0000000 and 0xE0000000 views.
  void EnablePhysicalMemoryAccessCallbacks(u32 physical_start, u32 length, bool watch, bool no_access);
  // Holds the write-watch state still while the caller works.
  HostPageReconcileLock LockWatches();
  // The registered callbacks; the caller holds the reconcile lock.
  const std::vector<PhysicalInvalidationRecord*>& InvalidationCallbacksLocked() const noexcept {
    return invalidation_callbacks_;
  }

 private:
  struct FunctionTableRecord {
    u32 table_address;
    u32 code_base;
    u32 code_size;
    u32 thunk_reserve;
  };

  bool MapViews();
  void UnmapViews() noexcept;
  void InitializeHeaps();
  void MakeStartupReservations();
  void ReleaseHeapMemory() noexcept;

  // Access-violation handling and crash reports (installed at construction and initialisation,
  // removed at destruction).
  void InstallCrashAddressDescriber() noexcept;
  void RemoveCrashAddressDescriber() noexcept;
  void InstallAccessViolationHandler() noexcept;
  void UninstallAccessViolationHandler() noexcept;
  void FreeInvalidationCallbacks() noexcept;
  // The recovery path of the handler: stale protection, then write watches.
  bool AccessViolationCallback(void* host_address, bool write);
  friend bool GuestAccessViolationHandler(platform::Exception* exception, void* address_space);

  std::filesystem::path file_name_;
  u32 host_page_size_ = 0;
  u32 host_allocation_granularity_ = 0;
  u8* virtual_membase_ = nullptr;
  u8* physical_membase_ = nullptr;
  std::vector<FunctionTableRecord> function_tables_;
  std::mutex function_table_mutex_;
  memory::FileMappingHandle mapping_;
  u8* mapping_base_ = nullptr;
  u8* views_[kViewCount] = {};
  u8* guard_ = nullptr;
  VirtualHeap heap_00000000_;
  VirtualHeap heap_40000000_;
  VirtualHeap heap_80000000_;
  VirtualHeap heap_90000000_;
  VirtualHeap heap_physical_;
  PhysicalHeap heap_a0000000_;
  PhysicalHeap heap_c0000000_;
  PhysicalHeap heap_e0000000_;
  HostPageReconcileMutex reconcile_mutex_{kHostPageReconcileRank};
  std::vector<PhysicalInvalidationRecord*> invalidation_callbacks_;  // under reconcile_mutex_
  std::atomic<u32> title_pages_{0};
  std::atomic<u32> budget_pages_{0};
  bool handler_installed_ = false;
};

}  // namespace kiv::kernel
