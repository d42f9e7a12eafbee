/*
 * Turns one guest heap region into a small allocator. Create takes the region and the destructor
 * gives it back, while the block map deals only in offsets from the base. Allocate and Free
 * therefore convert between guest addresses and offsets, and take the mutex just around the map
 * call.
 */
#include "kernel/memory/workspace_heap.h"

#include "base/status.h"
#include "kernel/log_categories.h"
#include "kernel/memory/address_space.h"

namespace kiv::kernel {
namespace {

constexpr u32 kNoMemory = 0xC0000017;
constexpr u32 kDefaultSize = 0x60000;
constexpr u32 kMinimumSize = 0x40000;
constexpr u32 kSizeStep = 0x4000;

}  // namespace

u32 WorkspaceHeap::ResolveSize(u32 requested) noexcept {
  if (requested == 0) return kDefaultSize;
  if (requested <= kMinimumSize) return kMinimumSize;
  // The sum is taken in 64 bits so that it cannot wrap: 0x40001 becomes 0x44000, while 0xFFFFC001
  // rounds to 0x100000000 and is capped at 0xFFFFC000.
  const u64 rounded = (u64{requested} + kSizeStep - 1) & ~u64{kSizeStep - 1};
  return rounded > 0xFFFFFFFFu ? 0xFFFFC000u : static_cast<u32>(rounded);
}

std::expected<std::unique_ptr<WorkspaceHeap>, Error> WorkspaceHeap::Create(GuestAddressSpace& space, u32 size) {
  BaseHeap* heap = space.LookupHeapByType(false, 0x1000);
  u32 base = 0;
  if (!heap || !heap->Alloc(size, 0x1000, kAllocReserve | kAllocCommit | kAllocCharge,
                            kProtectRead | kProtectWrite, true, &base)) {
    return std::unexpected(StatusError(kNoMemory));
  }
  return std::make_unique<WorkspaceHeap>(Key{}, space, base, size);
}

WorkspaceHeap::WorkspaceHeap(Key, GuestAddressSpace& space, u32 base, u32 size)
    : space_(space), base_(base), size_(size), blocks_(std::make_unique<WorkspaceBlockMap>(size)) {}

WorkspaceHeap::~WorkspaceHeap() {
  if (BaseHeap* heap = space_.LookupHeap(base_)) heap->Release(base_);
}

std::expected<u32, Error> WorkspaceHeap::Allocate(u32 size, bool zero) {
  // An empty request still gets a block of its own, so success yields an address that Free can
  // take back.
  if (size == 0) size = 1;
  std::optional<u32> offset;
  {
    std::lock_guard lock(mutex_);
    offset = blocks_->Allocate(size);
  }
  if (!offset) return std::unexpected(StatusError(kNoMemory));
  const u32 address = base_ + *offset;
  // Zeroing runs outside the lock, since the block already belongs to this call.
  if (zero) space_.Zero(address, size);
  return address;
}

void WorkspaceHeap::Free(u32 address) {
  if (address == 0) return;
  // The subtraction is unsigned, so an address below the base wraps to a large value and this one
  // comparison rejects both sides.
  if (address - base_ >= size_) {
    log::Write(g_system_log, log::kWarning, "Workspace free of {:#010x} is outside {:#010x}+{:#x}, ignored", address,
               base_, size_);
    return;
  }
  bool freed;
  {
    std::lock_guard lock(mutex_);
    freed = blocks_->Free(address - base_);
  }
  if (!freed) log::Write(g_system_log, log::kWarning, "Workspace free of {:#010x} is not a live block, ignored", address);
}

u32 WorkspaceHeap::GetAllocated() const {
  std::lock_guard lock(mutex_);
  return blocks_->allocated();
}

}  // namespace kiv::kernel
