/*
 * Finds which section of a loaded image holds a guest address and, from that, whether the address
 * is executable.
 */
#include "kernel/modules/guest_module.h"

#include "kernel/modules/function_dispatcher.h"

namespace kiv::kernel {

GuestModule::GuestModule(FunctionDispatcher* dispatcher)
    : dispatcher_(dispatcher), address_space_(dispatcher ? dispatcher->GetAddressSpace() : nullptr) {}

GuestModule::~GuestModule() = default;

const BinarySection* GuestModule::FindSectionByAddress(u32 address) const {
  for (const BinarySection& section : GetBinarySections()) {
    // The sum is taken in 64 bits so it cannot wrap: a section at 0xFFFF0000 of size 0x10000 ends
    // at 0x100000000 and still holds 0xFFFFFFFF.
    if (address >= section.address && u64{address} < u64{section.address} + section.size) return &section;
  }
  return nullptr;
}

bool GuestModule::IsExecutableAddress(u32 address) const {
  const BinarySection* section = FindSectionByAddress(address);
  return section != nullptr && section->executable;
}

}  // namespace kiv::kernel
