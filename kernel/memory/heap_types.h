#pragma once
// Guest-side vocabulary of the page heaps: heap types, protect bits, allocation types, the region
// record that queries fill, and the mapping between guest protect values and host page access.
#include "base/memory/page_access.h"
#include "base/types.h"

namespace kiv::kernel {

enum class HeapType : u8 { kVirtual = 0, kImage = 1, kPhysical = 2 };

// Guest protect value bits.
inline constexpr u32 kProtectRead = 1;
inline constexpr u32 kProtectWrite = 2;
inline constexpr u32 kProtectNoCache = 4;
inline constexpr u32 kProtectWriteCombine = 8;

// Guest allocation type bits: 1 reserve, 2 commit, 4 charge the commit to the title budget.
inline constexpr u32 kAllocReserve = 1;
inline constexpr u32 kAllocCommit = 2;
inline constexpr u32 kAllocCharge = 4;

// What QueryRegionInfo reports for one address.
struct HeapAllocation {
  u32 base_address;
  u32 allocation_base;
  u32 allocation_protect;
  u32 allocation_size;
  u32 region_size;
  u32 state;  // 0 free, 1 reserved, 3 reserved and committed
  u32 protect;
};

// Host access for guest protect p: read alone is read-only; read with write or write-combine is
// read-write; anything else (write without read included) gives no access.
constexpr memory::PageAccess ToPageAccess(u32 protect) noexcept {
  if ((protect & 0xB) == kProtectRead) return memory::PageAccess::kReadOnly;
  if ((protect & kProtectRead) && (protect & (kProtectWrite | kProtectWriteCombine))) {
    return memory::PageAccess::kReadWrite;
  }
  return memory::PageAccess::kNoAccess;
}

// The reverse, for an old access the host reports (its execute forms included).
constexpr u32 FromPageAccess(u32 host_access) noexcept {
  if (host_access == 1 || host_access == 5) return 1;
  if (host_access == 3 || host_access == 7) return 3;
  return 0;
}

}  // namespace kiv::kernel
