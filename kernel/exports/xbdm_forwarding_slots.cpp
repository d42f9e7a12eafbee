// The 255 xbdm forwarding slots, registered in ascending ordinal order, each with its default stub.
#include <atomic>

#include <fmt/format.h>

#include "base/log.h"
#include "kernel/exports/forwarding_slots.h"
#include "kernel/log_categories.h"

namespace kiv::kernel {
namespace {

// The default stub's r3, from the export's row: LeavesR3, or Returns(value) for the stubs that answer
// with a value the titles calling them rely on.
struct LeavesR3Result {};
struct ValueResult {
  u32 value;
};
#define KIV_XBDM_STUB_RESULT_LeavesR3 LeavesR3Result{}
#define KIV_XBDM_STUB_RESULT_Returns(value) ValueResult{value}

void RunDefaultStub(ppc::PPCContext&, std::atomic_flag& once, std::string_view symbol, LeavesR3Result) noexcept {
  log::detail::WriteStub(g_cpu_log, once, symbol, "");
}

void RunDefaultStub(ppc::PPCContext& ctx, std::atomic_flag& once, std::string_view symbol,
                           ValueResult result) noexcept {
  // Formatted on every call (on the stack); the stub entry reports only the first.
  char note[24];
  const auto written = fmt::format_to_n(note, sizeof(note), "returning {:#x}", result.value);
  log::detail::WriteStub(g_cpu_log, once, symbol, std::string_view(note, written.size));
  ctx.r3 = result.value;
}

// One stub per export, each with its own once-flag. Not exported: reached only through its slot.
#define KIV_XBDM_EXPORT(ordinal, Name, stub)                                           \
  void DefaultStub_##Name(ppc::PPCContext& ctx, u8*) noexcept {                        \
    static constinit std::atomic_flag once;                                            \
    RunDefaultStub(ctx, once, "__imp__" #Name, KIV_XBDM_STUB_RESULT_##stub);           \
  }
#include "kernel/exports/xbdm_exports.inc"

constexpr XbdmForwardingSlot* SlotBefore(std::size_t index) noexcept {
  return index == 0 ? nullptr : &g_xbdm_forwarding_slots[index - 1];
}

}  // namespace

constinit XbdmForwardingSlot g_xbdm_forwarding_slots[kXbdmForwardedCount] = {
#define KIV_XBDM_EXPORT(ordinal, Name, stub) {"__imp__" #Name, &DefaultStub_##Name, nullptr, SlotBefore(kXbdm_##Name)},
#include "kernel/exports/xbdm_exports.inc"
};

XbdmForwardingSlot* XbdmForwardingListHead() noexcept {
  return &g_xbdm_forwarding_slots[kXbdmForwardedCount - 1];
}

}  // namespace kiv::kernel
