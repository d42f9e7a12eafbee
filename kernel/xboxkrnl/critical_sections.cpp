#include "kernel/xboxkrnl/critical_sections.h"

namespace kiv::kernel::xboxkrnl {

u32 RtlInitializeCriticalSectionAndSpinCount(X_RTL_CRITICAL_SECTION* section, u32 spin_count) noexcept {
  section->type = static_cast<u8>(DispatchType::kSynchronizationEvent);
  section->spin_count = CriticalSectionSpinByte(spin_count);
  section->signal_state = 0;
  section->lock_count = -1;
  section->recursion_count = 0;
  section->owning_thread = 0;
  return 0;
}

}  // namespace kiv::kernel::xboxkrnl
