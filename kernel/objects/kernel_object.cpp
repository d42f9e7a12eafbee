/*
 * Allocates and frees guest object blocks and ends the life of host records. Callers hold the
 * address of the body, 16 bytes into the block, and the two block functions convert between the
 * two addresses. Retire settles through the atomic reference count whether a record goes at once
 * or outlives the call.
 */
#include "kernel/objects/kernel_object.h"

#include "base/endian.h"
#include "kernel/memory/address_space.h"
#include "kernel/memory/title_workspace.h"

namespace kiv::kernel {

namespace {
constexpr u32 kBlockHeaderSize = 16;
}

ObjectBlock AllocObjectBlock(GuestAddressSpace& address_space, u32 body_size, u32 type_record,
                             ITitleWorkspace* workspace) {
  // Keeps the added header from wrapping the size round to a tiny block.
  if (body_size > 0xFFFFFFFFu - kBlockHeaderSize) return {};
  const u32 block_size = body_size + kBlockHeaderSize;
  u32 block = 0;
  if (workspace) {
    if (auto allocated = workspace->Allocate(block_size, false)) block = *allocated;
  } else {
    block = address_space.SystemHeapAlloc(block_size, 32, 1);
  }
  // A failure of either heap ends here, before guest memory is written.
  if (block == 0) return {};
  address_space.Zero(block, block_size);
  StoreBE<u32>(address_space.GetVirtualMembase() + block + 8, type_record);
  return {block + kBlockHeaderSize, true, workspace};
}

void FreeObjectBlock(GuestAddressSpace& address_space, u32 body_address, ITitleWorkspace* workspace) {
  if (body_address == 0) return;
  const u32 block = body_address - kBlockHeaderSize;
  if (workspace) {
    workspace->Free(block);
  } else {
    address_space.SystemHeapFree(block, nullptr);
  }
}

KernelObject::~KernelObject() {
  if (owns_block_ && address_space_) FreeObjectBlock(*address_space_, body_address_, workspace_);
}

void KernelObject::Retire(std::unique_ptr<KernelObject> object) noexcept {
  if (!object) return;
  u32 before = object->references_.load(std::memory_order_relaxed);
  while (!object->references_.compare_exchange_weak(before, before | kDyingBit, std::memory_order_acq_rel,
                                                    std::memory_order_relaxed)) {
  }
  // `before` is the count at the moment the bit was set. With two pins, 2 became 0x80000002 and
  // the record must stay.
  if (before == 0) {
    object.reset();
  } else {
    if (!object->release_) object->release_ = &KernelObject::Destroy;
    (void)object.release();  // the last pin destroys it
  }
}

}  // namespace kiv::kernel
