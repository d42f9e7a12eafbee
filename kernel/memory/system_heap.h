#pragma once
// The simple allocators that the address space offers the rest of the kernel: zeroed system-heap
// blocks for kernel structures and blocks of guest physical memory.
#include "base/types.h"

namespace kiv::kernel {

class ISystemHeap {
 public:
  virtual ~ISystemHeap() = default;
  // Flags value 2 takes the block from physical memory (the 0xE0000000 view). 0 on failure.
  virtual u32 SystemHeapAlloc(u32 size, u32 alignment, u32 flags) = 0;
  virtual void SystemHeapFree(u32 address, u32* out_size) = 0;
  virtual bool IsAddressMapped(u32 address) const = 0;
  virtual u32 AllocPhysical(u32 size, u32 page_size, u32 protect, u32 min_physical_address,
                            u32 max_physical_address, u32 alignment) = 0;
};

}  // namespace kiv::kernel
