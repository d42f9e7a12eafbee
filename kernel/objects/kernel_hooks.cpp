#include "kernel/objects/kernel_hooks.h"

#include <mutex>

#include "ppc/kernel_hooks.h"

namespace kiv::kernel {
namespace {

std::mutex g_install_mutex;
unsigned g_references = 0;

// The services behind the hooks come with guest threads; until then every entry is empty.
constexpr ppc::KernelHooks kKernelHooks{};

}  // namespace

void AcquireKernelHooks() {
  std::lock_guard lock(g_install_mutex);
  if (g_references++ == 0) ppc::SetKernelHooks(&kKernelHooks);
}

void ReleaseKernelHooks() {
  std::lock_guard lock(g_install_mutex);
  if (g_references == 0) return;
  if (--g_references == 0) ppc::SetKernelHooks(nullptr);
}

}  // namespace kiv::kernel
