#include "kernel/title_runtime.h"

#include "kernel/objects/kernel_object.h"

namespace kiv::kernel {

u32 TitleState::GetObjectTypeAddress(ObjectKind kind) const noexcept {
  if (kernel_block_ == 0) return 0;
  // The object-type records sit 28 bytes apart at the start of the kernel block.
  switch (kind) {
    case ObjectKind::kThread: return kernel_block_ + 0;
    case ObjectKind::kEvent: return kernel_block_ + 28;
    case ObjectKind::kMutant: return kernel_block_ + 56;
    case ObjectKind::kSemaphore: return kernel_block_ + 84;
    case ObjectKind::kTimer: return kernel_block_ + 112;
    case ObjectKind::kIOCompletion: return kernel_block_ + 140;
    case ObjectKind::kFile: return kernel_block_ + 196;
    case ObjectKind::kSymbolicLink: return kernel_block_ + 252;
    default: return 0;
  }
}

}  // namespace kiv::kernel
