/*
 * Takes a variable's block from the system heap at 32-byte alignment, records its guest address
 * under the ordinal only once the allocation has succeeded, and returns the host view of the same
 * bytes.
 */
#include "kernel/xboxkrnl/kernel_variable.h"

#include "base/log.h"
#include "kernel/log_categories.h"
#include "kernel/memory/address_space.h"
#include "kernel/modules/module_object.h"

namespace kiv::kernel::xboxkrnl {

u8* AllocateKernelVariable(ModuleObject& module, GuestAddressSpace& space, u16 ordinal, u32 size, u32 flags) {
  const u32 address = space.SystemHeapAlloc(size, 32, flags);
  if (!address) {
    log::Write(g_kernel_log, log::kError, "xboxkrnl: no guest memory for the variable {}", ordinal);
    return nullptr;
  }
  module.SetVariableAddress(ordinal, address);
  return space.GetVirtualMembase() + address;
}

}  // namespace kiv::kernel::xboxkrnl
