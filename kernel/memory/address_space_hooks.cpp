// The address space's hooks into access-violation handling and physical write watching. They are
// installed and removed at the points the address space's lifetime fixes; what they do belongs to
// the access-violation and write-watch code, which replaces these bodies.
#include "kernel/memory/address_space.h"

namespace kiv::kernel {

void GuestAddressSpace::InstallCrashAddressDescriber() noexcept {}

void GuestAddressSpace::RemoveCrashAddressDescriber() noexcept {}

void GuestAddressSpace::InstallAccessViolationHandler() noexcept { handler_installed_ = true; }

// Also reports how often stale page protection was recovered during the title's life.
void GuestAddressSpace::UninstallAccessViolationHandler() noexcept { handler_installed_ = false; }

void GuestAddressSpace::FreeInvalidationCallbacks() noexcept {}

// No page is watched until write watching exists, so no callback ever runs: false is exact.
bool PhysicalHeap::TriggerCallbacksLocked(u32, u32, bool, bool, bool) { return false; }

}  // namespace kiv::kernel
