#pragma once
// A GuestMemory of the tests' own (the runtime makes the real one).
#include <memory>

#include "kernel/memory/guest_memory.h"

namespace kiv::kernel {

struct GuestMemoryTesting {
  struct Deleter {
    void operator()(GuestMemory* memory) const { delete memory; }
  };
  using Pointer = std::unique_ptr<GuestMemory, Deleter>;
  static Pointer Make(GuestAddressSpace& space) { return Pointer(new GuestMemory(space)); }
};

}  // namespace kiv::kernel
