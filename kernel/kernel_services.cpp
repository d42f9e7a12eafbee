/*
 * Keeps one process-wide record of host interfaces, which readers get as null until its valid flag
 * is set.
 */
#include "kernel/kernel_services.h"

#include "kernel/log_categories.h"

namespace kiv::kernel {
namespace {
// Constant initialization makes valid false before dynamic initializers of other files run.
constinit KernelServices g_services{};
}

KernelServices& KernelServicesRecord() noexcept { return g_services; }

KernelServices* GetKernelServices() noexcept { return g_services.valid ? &g_services : nullptr; }

KernelSettings& GetKernelSettings() {
  if (!g_services.valid || !g_services.settings) {
    log::Fatal(g_system_log, "check failed: services. the kernel settings exist while the kernel module is connected");
  }
  return *g_services.settings;
}

}  // namespace kiv::kernel
