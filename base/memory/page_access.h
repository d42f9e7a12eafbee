#pragma once
// Host page access as the memory functions speak it. The values are those the kernel's heaps map
// guest protections onto: 0 no access, 1 read-only, 3 read-write.
#include "base/types.h"

namespace kiv::memory {

enum class PageAccess : u8 {
  kNoAccess = 0,
  kReadOnly = 1,
  kReadWrite = 3,
};

// Whether memory is only set aside (reserve) or also backed and accessible (commit).
enum class AllocationType : u8 {
  kReserve = 1,
  kCommit = 2,
  kReserveCommit = 3,
};

enum class DeallocationType : u8 {
  kRelease = 1,   // give back the whole allocation (length 0) or forget a view range
  kDecommit = 2,  // keep the range reserved, drop its access
};

}  // namespace kiv::memory
