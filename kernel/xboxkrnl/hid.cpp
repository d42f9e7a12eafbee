// The kernel's keyboard and mouse: no such device is present, and no input module is asked.
#include "base/endian.h"
#include "kernel/xboxkrnl/export_frame.h"
#include "kernel/xboxkrnl/guest_read.h"

namespace kiv::kernel::xboxkrnl {
namespace {

constexpr u32 kDeviceNotConnected = 0xC000009D;
constexpr u32 kUnsuccessful = 0xC0000001;
constexpr u32 kAccessViolation = 0xC0000005;

u32 HidReadKeys() noexcept { return kDeviceNotConnected; }

// HidGetCapabilities and HidReadMouseChanges.
u32 HidUnsuccessful() noexcept { return kUnsuccessful; }

u32 HidGetLastInputTime(u32 time_out) noexcept {
  if (time_out != 0 && !WriteGuest(time_out, be<u32>(0))) return kAccessViolation;
  return 0;
}

}  // namespace
}  // namespace kiv::kernel::xboxkrnl

KIV_WRAPPED_EXPORT(HidReadKeys, kiv::kernel::xboxkrnl::HidReadKeys)
KIV_WRAPPED_EXPORT(HidGetCapabilities, kiv::kernel::xboxkrnl::HidUnsuccessful)
KIV_WRAPPED_EXPORT(HidReadMouseChanges, kiv::kernel::xboxkrnl::HidUnsuccessful)
KIV_WRAPPED_EXPORT(HidGetLastInputTime, kiv::kernel::xboxkrnl::HidGetLastInputTime)
