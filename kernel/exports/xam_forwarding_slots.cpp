// The 229 xam forwarding slots, registered in ascending byte order of their names, and the report
// of a call that finds no body.
#include "base/log.h"
#include "kernel/exports/forwarding_slots.h"
#include "kernel/log_categories.h"

namespace kiv::kernel {
namespace {

constexpr XamForwardingSlot* SlotBefore(std::size_t index) noexcept {
  return index == 0 ? nullptr : &g_xam_forwarding_slots[index - 1];
}

}  // namespace

constinit XamForwardingSlot g_xam_forwarding_slots[kXamForwardedCount] = {
#define KIV_XAM_FORWARD(Name) {"__imp__" #Name, nullptr, SlotBefore(kXamImp_##Name)},
#define KIV_XAM_SHIM(Name) {"kivshim_" #Name, nullptr, SlotBefore(kXamShim_##Name)},
#include "kernel/exports/xam_forwarded.inc"
};

XamForwardingSlot* XamForwardingListHead() noexcept { return &g_xam_forwarding_slots[kXamForwardedCount - 1]; }

void ReportMissingXamBody(const XamForwardingSlot& slot) noexcept {
  // No once-flag: a title that keeps calling an export without a body is worth seeing each time.
  log::Write(g_kernel_log, log::kError, "{} was called and the kivxam module has no body for it", slot.name);
}

}  // namespace kiv::kernel
