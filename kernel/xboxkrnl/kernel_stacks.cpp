// Kernel stacks: guest stacks without a TLS area, sized by the title process's default, and their
// release only for a base and limit that describe exactly one such stack.
#include "base/endian.h"
#include "kernel/memory/address_space.h"
#include "kernel/memory/base_heap.h"
#include "kernel/objects/guest_stack.h"
#include "kernel/objects/kernel_thread.h"
#include "kernel/objects/thread_state.h"
#include "kernel/title_runtime.h"
#include "kernel/xboxkrnl/caller_memory.h"
#include "kernel/xboxkrnl/export_frame.h"
#include "kernel/xboxkrnl/nt_status.h"

namespace kiv::kernel::xboxkrnl {
namespace {

constexpr u32 kProcessKernelStackSize = 0x1C;  // in a process block
constexpr u32 kLowestStackBase = 0x70000001;
constexpr u32 kHighestStackBase = 0x7F000000;

// The title process's default stack size; 0 while the title has no kernel block.
u32 DefaultStackSize(const GuestAddressSpace& space) noexcept {
  const u32 kernel_block = ThreadState::Get()->GetRuntime()->GetState().GetKernelBlockAddress();
  if (kernel_block == 0) return 0;
  return LoadBE<u32>(space.GetVirtualMembase() + kernel_block + kTitleProcessOffset + kProcessKernelStackSize);
}

}  // namespace

u32 MmCreateKernelStack(u32 size) {
  GuestAddressSpace& space = CallerAddressSpace();
  const u32 stack_size = ComputeStackSize(size, DefaultStackSize(space), kMinimumThreadStack);
  const auto stack = AllocateGuestStack(&space, stack_size, 0, true);
  return stack ? stack->top : 0;
}

u32 MmDeleteKernelStack(GuestPtr<void> stack_base, GuestPtr<void> stack_limit) {
  GuestAddressSpace& space = CallerAddressSpace();
  const u32 base = stack_base.address();
  const u32 limit = stack_limit.address();
  if (base < kLowestStackBase || base > kHighestStackBase || limit >= base) return kStatusInvalidParameter;
  BaseHeap* heap = space.LookupHeap(base - 1);
  HeapAllocation info;
  if (!heap || !heap->QueryRegionInfo(base - 1, &info) || info.state == 0) return kStatusInvalidParameter;
  if (u64{info.allocation_base} + info.allocation_size != base) return kStatusInvalidParameter;
  if (u64{limit} < u64{info.allocation_base} + kGuestStackGuard) return kStatusInvalidParameter;
  FreeGuestStack(&space, info.allocation_base);
  return kStatusSuccess;
}

}  // namespace kiv::kernel::xboxkrnl

KIV_WRAPPED_EXPORT(MmCreateKernelStack, kiv::kernel::xboxkrnl::MmCreateKernelStack)
KIV_WRAPPED_EXPORT(MmDeleteKernelStack, kiv::kernel::xboxkrnl::MmDeleteKernelStack)
