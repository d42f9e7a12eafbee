#pragma once
// The table of kernel services that the PPC code library calls back into while the kernel module is
// started. A null table means no kernel is installed.
#include <atomic>

#include "ppc/context.h"
#include "ppc/image.h"

namespace kiv::ppc {

struct HookContext {
  PPCContext* context;
  u8* membase;
};

struct KernelHooks {
  // The calling thread's register file and guest memory base; both null off a guest thread.
  HookContext (*get_context)();
  // The host function of a guest address; null when there is none.
  PPCFunc* (*resolve_function)(u32 guest_address);
  void (*reserved2)();
  // Compares the context around a detour (name, before, after, once flag).
  void (*check_local_writes)(const char* name, const PPCContext* before, const PPCContext* after,
                             std::atomic_flag* once);
  // Checks a detour's arguments against the usage record of the host function it replaces.
  void (*check_arguments)(const char* name, PPCFunc* function, u8 arguments, u16 stack_bytes);
};

void SetKernelHooks(const KernelHooks* hooks) noexcept;
const KernelHooks* GetKernelHooks() noexcept;

}  // namespace kiv::ppc
