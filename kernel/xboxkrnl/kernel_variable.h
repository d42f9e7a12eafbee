#pragma once
// A kernel variable's guest memory: a zeroed system-heap block bound to its ordinal in the kernel
// module's variable map.
#include "base/types.h"

namespace kiv::kernel {
class GuestAddressSpace;
class ModuleObject;
}  // namespace kiv::kernel

namespace kiv::kernel::xboxkrnl {

// The block's host bytes; null, with the variable left unbound, when the heap has no memory.
// `flags` are the system heap's (2: physical memory).
u8* AllocateKernelVariable(ModuleObject& module, GuestAddressSpace& space, u16 ordinal, u32 size, u32 flags);

}  // namespace kiv::kernel::xboxkrnl
