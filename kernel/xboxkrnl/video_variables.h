#pragma once
// The four video kernel variables of xboxkrnl.exe, in guest physical memory.
#include "base/types.h"

namespace kiv::kernel {
class ModuleObject;
class TitleRuntime;
}  // namespace kiv::kernel

namespace kiv::kernel::xboxkrnl {

inline constexpr u16 kVdGlobalDevice = 446;
inline constexpr u16 kVdGlobalXamDevice = 447;
inline constexpr u16 kVdGpuClockInMHz = 448;
inline constexpr u16 kVdHSIOCalibrationLock = 449;

// Allocates the video variables from the system heap's physical memory, in ordinal order, records
// each in the module's variable map and writes its first contents: the device words 0, the GPU
// clock 500 and a critical section with spin count 10000. A variable that gets no memory stays
// unbound.
void RegisterVideoVariables(ModuleObject& module, TitleRuntime& runtime);

}  // namespace kiv::kernel::xboxkrnl
