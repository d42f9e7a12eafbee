// The title shim of the run-time's debug print: a guest printf-style message written to the module
// log on "kernel" at level 2. As a guest printf function it checks no stop flag and leaves r3 alone;
// nothing is read while the level is off.
#include <cctype>
#include <string>

#include "base/log.h"
#include "base/string/shift_jis.h"
#include "kernel/exports/guest_c_string.h"
#include "kernel/exports/shim_frame.h"
#include "kernel/log_categories.h"
#include "kernel/memory/address_space.h"
#include "kernel/objects/thread_state.h"
#include "kernel/xboxkrnl/guest_printf.h"

namespace {

constexpr kiv::u64 kFormatLimit = 4096;

}  // namespace

KIV_SHIM_ENTRY(DebugPrint) {
  namespace kernel = kiv::kernel;
  if (!kernel::g_kernel_log.IsEnabled(kiv::log::kDetail)) return;
  const kernel::ThreadState* thread = kernel::ThreadState::Get();
  kernel::GuestAddressSpace* space = thread != nullptr ? thread->GetAddressSpace() : nullptr;
  if (space == nullptr) return;
  const auto format = kernel::ReadGuestCString({space, space->GetVirtualMembase()}, static_cast<kiv::u32>(ctx.r3),
                                               kFormatLimit);
  if (!format) return;
  // A copy: the engine reads to a terminator, and another guest thread may rewrite the guest's bytes.
  const std::string copy(format->data, format->length);
  kernel::xboxkrnl::GuestFormatState state(copy.c_str());
  kernel::xboxkrnl::GuestRegisterArgs args{&ctx, membase, 1};
  if (kernel::xboxkrnl::FormatGuestString(membase, state, args, false) <= 0) return;
  std::string_view text = state.output;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  if (text.empty()) return;
  kiv::log::Write(kernel::g_kernel_log, kiv::log::kDetail, "DebugPrint: {}", kiv::string::ShiftJISToUTF8(text));
}
