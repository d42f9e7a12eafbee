/*
 * Creates a module's video variables in guest memory, one allocation per ordinal, then fills in
 * the two whose first contents are not zero; it does nothing when the title has no address space.
 */
#include "kernel/xboxkrnl/video_variables.h"

#include "base/endian.h"
#include "kernel/title_runtime.h"
#include "kernel/xboxkrnl/critical_sections.h"
#include "kernel/xboxkrnl/kernel_variable.h"

namespace kiv::kernel::xboxkrnl {
namespace {

constexpr u32 kPhysicalFlags = 2;
constexpr u32 kGpuClockMHz = 500;
constexpr u32 kCalibrationLockSpinCount = 10000;

}  // namespace

void RegisterVideoVariables(ModuleObject& module, TitleRuntime& runtime) {
  GuestAddressSpace* space = runtime.GetState().GetAddressSpace();
  if (!space) return;
  const auto allocate = [&](u16 ordinal, u32 size) {
    return AllocateKernelVariable(module, *space, ordinal, size, kPhysicalFlags);
  };
  // The system heap hands its blocks out zeroed: the two device words need nothing more.
  allocate(kVdGlobalDevice, 4);
  allocate(kVdGlobalXamDevice, 4);
  // Each allocation is tested on its own, so one that fails leaves the other variables set up.
  if (u8* clock = allocate(kVdGpuClockInMHz, 4)) StoreBE<u32>(clock, kGpuClockMHz);
  if (u8* lock = allocate(kVdHSIOCalibrationLock, sizeof(X_RTL_CRITICAL_SECTION))) {
    RtlInitializeCriticalSectionAndSpinCount(reinterpret_cast<X_RTL_CRITICAL_SECTION*>(lock), kCalibrationLockSpinCount);
  }
}

}  // namespace kiv::kernel::xboxkrnl
