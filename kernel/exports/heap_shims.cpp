// The title shims of the run-time's heap functions over the title's shim heap. The heap handle is
// ignored and only flag 0x8 (zero the memory) is honoured.
#include "kernel/exports/shim_frame.h"
#include "kernel/shims/shim_heap.h"
#include "kernel/xboxkrnl/calling_thread_state.h"

using kiv::kernel::shims::RunShim;
using kiv::kernel::shims::ShimCall;

namespace {

constexpr kiv::u32 kZeroMemory = 0x8;

kiv::kernel::ShimHeap& CallingHeap() noexcept { return kiv::kernel::xboxkrnl::CallingRuntime().GetState().GetShimHeap(); }

}  // namespace

KIV_SHIM_ENTRY(RtlAllocateHeap) {
  RunShim(ctx, membase, [](ShimCall& call) {
    call.ReturnCount(CallingHeap().Allocate(call.Word(2), (call.Word(1) & kZeroMemory) != 0));
  });
}

KIV_SHIM_ENTRY(RtlFreeHeap) {
  RunShim(ctx, membase, [](ShimCall& call) {
    CallingHeap().Free(call.Word(2));
    call.ReturnCount(1);
  });
}

KIV_SHIM_ENTRY(RtlSizeHeap) {
  RunShim(ctx, membase, [](ShimCall& call) { call.ReturnCount(CallingHeap().BlockSize(call.Word(2))); });
}

KIV_SHIM_ENTRY(RtlReAllocateHeap) {
  RunShim(ctx, membase, [](ShimCall& call) {
    call.ReturnCount(CallingHeap().Reallocate(call.Word(2), call.Word(3), (call.Word(1) & kZeroMemory) != 0));
  });
}
