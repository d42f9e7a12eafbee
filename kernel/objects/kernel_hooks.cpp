/*
 * Gives the PPC code library its way back into the kernel: a constant table of callbacks that find
 * the guest context, resolve guest functions and check detours. The callbacks start from the
 * ThreadState bound to the calling host thread, so the same call can answer differently on two
 * threads. A count under a mutex decides when the table is set and when it is cleared.
 */
#include "kernel/objects/kernel_hooks.h"

#include <mutex>

#include "kernel/memory/address_space.h"
#include "kernel/modules/function_dispatcher.h"
#include "kernel/objects/thread_state.h"
#include "kernel/title_runtime.h"
#include "ppc/detour_checks.h"
#include "ppc/kernel_hooks.h"

namespace kiv::kernel {
namespace {

std::mutex g_install_mutex;
s32 g_installations = 0;

// Every entry answers for the calling host thread's bound state and does nothing without one.
ppc::HookContext GetHookContext() {
  ThreadState* state = ThreadState::Get();
  if (state == nullptr) return {nullptr, nullptr};
  GuestAddressSpace* space = state->GetAddressSpace();
  // A state without an address space still gives its context, with a null membase.
  return {state->GetContext(), space ? space->GetVirtualMembase() : nullptr};
}

ppc::PPCFunc* ResolveHookFunction(u32 guest_address) {
  ThreadState* state = ThreadState::Get();
  if (state == nullptr || state->GetRuntime() == nullptr) return nullptr;
  FunctionDispatcher* dispatcher = state->GetRuntime()->GetState().GetFunctionDispatcher();
  return dispatcher ? dispatcher->GetFunction(guest_address) : nullptr;
}

void CheckHookLocalWrites(const char* name, const ppc::PPCContext* before, const ppc::PPCContext* after,
                          std::atomic_flag* once) {
  ThreadState* state = ThreadState::Get();
  if (state == nullptr || state->GetRuntime() == nullptr || before == nullptr || after == nullptr) return;
  const auto& image = state->GetRuntime()->GetState().GetImage();
  // Without a loaded image the check still runs, on default flags.
  const ppc::PPCCodegenFlags flags = image ? image->codegen_flags : ppc::PPCCodegenFlags{};
  (void)ppc::detail::CheckDetourLocalWrites(name ? name : "", flags, *before, *after, once);
}

void CheckHookArguments(const char* name, ppc::PPCFunc* function, u8 arguments, u16 stack_bytes) {
  ThreadState* state = ThreadState::Get();
  if (state == nullptr || state->GetRuntime() == nullptr) return;
  // A function with no recorded call usage is not checked.
  if (auto usage = state->GetRuntime()->GetState().FindCallUsage(function)) {
    (void)ppc::detail::CheckDetourArguments(name ? name : "", *usage, arguments, stack_bytes);
  }
}

constexpr ppc::KernelHooks kKernelHooks{
    .get_context = &GetHookContext,
    .resolve_function = &ResolveHookFunction,
    .reserved2 = nullptr,
    .check_local_writes = &CheckHookLocalWrites,
    .check_arguments = &CheckHookArguments,
};

}  // namespace

void AcquireKernelHooks() {
  std::lock_guard lock(g_install_mutex);
  // The table is set inside the lock, so this cannot interleave with a last release that clears
  // it.
  if (g_installations++ == 0) ppc::SetKernelHooks(&kKernelHooks);
}

void ReleaseKernelHooks() {
  std::lock_guard lock(g_install_mutex);
  // A release without an acquire is ignored, which keeps the count from going negative.
  if (g_installations == 0) return;
  if (--g_installations == 0) ppc::SetKernelHooks(nullptr);
}

}  // namespace kiv::kernel
