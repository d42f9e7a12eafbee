#include "kernel/title_runtime.h"

#include "kernel/objects/dispatcher.h"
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

IDPCQueue* TitleState::GetDPCQueue() const noexcept { return dispatcher_; }

std::optional<ppc::PPCCallUsage> TitleState::FindCallUsage(ppc::PPCFunc* function) const noexcept {
  if (!image_ || image_->mappings == nullptr || image_->call_usage == nullptr) return std::nullopt;
  const ppc::PPCFunctionMapping* mapping = image_->mappings;
  while (mapping->guest_address != 0 && mapping->function != function) ++mapping;
  if (mapping->guest_address == 0) return std::nullopt;
  for (const ppc::PPCCallUsage* usage = image_->call_usage; usage->guest_address != 0; ++usage) {
    if (usage->guest_address == mapping->guest_address) return *usage;
  }
  return std::nullopt;
}

}  // namespace kiv::kernel
