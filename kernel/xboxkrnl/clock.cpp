// The kernel's time queries, answered from the guest clock.
#include "kernel/xboxkrnl/clock.h"

#include "base/clock.h"
#include "base/endian.h"
#include "kernel/xboxkrnl/export_frame.h"
#include "kernel/xboxkrnl/guest_read.h"

namespace kiv::kernel::xboxkrnl {
namespace {

// The system time as a big-endian 64-bit value; nothing for address 0 or an unwritable one. r3 is
// left as the guest passed it.
void KeQuerySystemTime(u32 time_out) noexcept {
  const u64 time = Clock::QueryGuestSystemTime();
  if (time_out != 0) WriteGuest(time_out, be<u64>(time));
}

u32 KeQueryPerformanceFrequency() noexcept { return static_cast<u32>(Clock::GetGuestTickFrequency()); }

// All 64 bits of r3.
u64 KeQueryInterruptTime() noexcept {
  return TicksToInterruptTime(Clock::QueryGuestTickCount(), Clock::GetGuestTickFrequency());
}

}  // namespace
}  // namespace kiv::kernel::xboxkrnl

KIV_WRAPPED_EXPORT(KeQuerySystemTime, kiv::kernel::xboxkrnl::KeQuerySystemTime)
KIV_WRAPPED_EXPORT(KeQueryPerformanceFrequency, kiv::kernel::xboxkrnl::KeQueryPerformanceFrequency)
KIV_WRAPPED_EXPORT(KeQueryInterruptTime, kiv::kernel::xboxkrnl::KeQueryInterruptTime)
