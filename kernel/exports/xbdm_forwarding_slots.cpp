// The 255 xbdm forwarding slots, registered in ascending ordinal order, each with its default stub.
#include <atomic>

#include <fmt/format.h>

#include "base/log.h"
#include "kernel/exports/forwarding_slots.h"
#include "kernel/log_categories.h"

namespace kiv::kernel {
namespace {

// Two default stubs also answer with a value, which the titles that call them rely on.
constexpr s64 kNoValue = -1;
constexpr s64 DefaultStubValue(std::string_view name) {
  if (name == "DmWalkLoadedModules") return 0x94FC8960;
  if (name == "DmRegisterCommandProcessorEx") return 0;
  return kNoValue;
}

template <s64 Value>
void RunDefaultStub(ppc::PPCContext& ctx, std::atomic_flag& once, std::string_view symbol) noexcept {
  if constexpr (Value == kNoValue) {
    log::detail::WriteStub(g_cpu_log, once, symbol, "");
  } else {
    const u32 value = static_cast<u32>(Value);
    // Formatted on every call (on the stack); the stub entry reports only the first.
    char note[24];
    const auto written = fmt::format_to_n(note, sizeof(note), "returning {:#x}", value);
    log::detail::WriteStub(g_cpu_log, once, symbol, std::string_view(note, written.size));
    ctx.r3 = value;
  }
}

// One stub per export, each with its own once-flag. Not exported: reached only through its slot.
#define KIV_XBDM_EXPORT(ordinal, Name)                                                    \
  void DefaultStub_##Name(ppc::PPCContext& ctx, u8*) noexcept {                           \
    static constinit std::atomic_flag once;                                               \
    RunDefaultStub<DefaultStubValue(#Name)>(ctx, once, "__imp__" #Name);                  \
  }
#include "kernel/exports/xbdm_exports.inc"

constexpr XbdmForwardingSlot* SlotBefore(std::size_t index) noexcept {
  return index == 0 ? nullptr : &g_xbdm_forwarding_slots[index - 1];
}

}  // namespace

constinit XbdmForwardingSlot g_xbdm_forwarding_slots[kXbdmForwardedCount] = {
#define KIV_XBDM_EXPORT(ordinal, Name) {"__imp__" #Name, &DefaultStub_##Name, nullptr, SlotBefore(kXbdm_##Name)},
#include "kernel/exports/xbdm_exports.inc"
};

XbdmForwardingSlot* XbdmForwardingListHead() noexcept {
  return &g_xbdm_forwarding_slots[kXbdmForwardedCount - 1];
}

}  // namespace kiv::kernel
