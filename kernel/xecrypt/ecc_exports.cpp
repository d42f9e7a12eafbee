// XeCryptEccGetCurveParameters hands out the guest address of one of the fifteen curve-parameter
// words at offset 612 of the title's kernel block; it computes nothing. The two checks of its
// arguments come before the runtime is looked up, so they answer on any thread.
#include "kernel/objects/thread_state.h"
#include "kernel/title_runtime.h"
#include "kernel/xboxkrnl/export_frame.h"
#include "kernel/xecrypt/guest_span.h"

namespace kiv::kernel::xecrypt {
namespace {

constexpr u32 kCurveParameterWords = 612;
constexpr u32 kLastCurveParameter = 14;

u32 XeCryptEccGetCurveParameters(u32 index, u32 out) noexcept {
  if (out == 0) return 1;
  const auto slot = GuestOutput(out, 4);
  if (!slot) return 1;  // an output that cannot be written is no output
  if (index > kLastCurveParameter) {
    StoreBE<u32>(slot->data(), 0);
    return 4;
  }
  const ThreadState* thread = ThreadState::Get();
  TitleRuntime* runtime = thread ? thread->GetRuntime() : nullptr;
  if (runtime == nullptr) detail::AbortNoRuntime();
  const u32 block = runtime->GetState().GetKernelBlockAddress();
  StoreBE<u32>(slot->data(), block + kCurveParameterWords + 4 * index);
  return 0;
}

}  // namespace
}  // namespace kiv::kernel::xecrypt

KIV_WRAPPED_EXPORT(XeCryptEccGetCurveParameters, kiv::kernel::xecrypt::XeCryptEccGetCurveParameters)
