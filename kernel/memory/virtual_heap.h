#pragma once
// The concrete heap of the virtual and image ranges and of guest physical memory itself.
#include "kernel/memory/base_heap.h"

namespace kiv::kernel {

class VirtualHeap : public BaseHeap {
 public:
  void Initialize(GuestAddressSpace* address_space, u8* memory_base, HeapType type, u32 heap_base, u32 heap_size,
                  u32 page_size) {
    BaseHeap::Initialize(address_space, memory_base, type, heap_base, heap_size, page_size, 0);
  }
};

}  // namespace kiv::kernel
