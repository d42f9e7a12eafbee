#pragma once
// The table of kernel services that the PPC code library calls back into while the kernel module is
// started. A null table means no kernel is installed.
#include "ppc/context.h"

namespace kiv::ppc {

struct HookContext {
  PPCContext* context;
  u8* membase;
};

struct KernelHooks {
  HookContext (*get_context)();
  void (*reserved1)();
  void (*reserved2)();
  void (*check_local_writes)();
  void (*reserved4)();
};

void SetKernelHooks(const KernelHooks* hooks) noexcept;
const KernelHooks* GetKernelHooks() noexcept;

}  // namespace kiv::ppc
