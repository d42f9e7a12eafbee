// The library's C entry points of the module protocol.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "kernel/kernel_module.h"

using kiv::InterfaceInfo;
using kiv::kernel::KernelModule;

extern "C" {

KIV_EXPORT const char* KiVBuildIdentity() { return "0.11.0.0-dev.unknown"; }

KIV_EXPORT void* KiVCreateInterface(const char* name, std::uint32_t version) {
  KernelModule& module = KernelModule::Get();
  if (!name) return nullptr;
  std::string_view wanted(name);
  // The cast comes before the conversion to `void*`, so that the caller gets the address of the
  // IModule part, which may differ from the module's own.
  if (kiv::AsksFor<kiv::IModule>(wanted, version)) return static_cast<kiv::IModule*>(&module);
  return module.QueryInterface(wanted, version);
}

// Returns how many entries were gathered, at most 8, even if `capacity` is smaller; a null `out`
// just asks for the count. IModule comes first and is not listed twice.
KIV_EXPORT std::uint32_t KiVEnumerateInterfaces(InterfaceInfo* out, std::uint32_t capacity) {
  KernelModule& module = KernelModule::Get();
  InterfaceInfo list[8];
  std::uint32_t count = 0;
  list[count++] = kiv::InterfaceInfoOf<kiv::IModule>();
  for (const InterfaceInfo& info : module.GetProvidedInterfaces()) {
    if (std::string_view(info.name) != kiv::IModule::kInterfaceName && count < std::size(list)) list[count++] = info;
  }
  if (out) std::copy_n(list, std::min(capacity, count), out);
  return count;
}

}  // extern "C"
