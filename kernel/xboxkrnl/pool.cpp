// Pool allocation: zeroed blocks from the system range of the 0x00000000 heap, not charged to the
// title. A block up to 0xFD8 bytes carries an 8-byte header in front of the address the title gets
// (so it never starts on a page boundary); a larger one is whole pages without a header.
#include "kernel/memory/address_space.h"
#include "kernel/memory/base_heap.h"
#include "kernel/xboxkrnl/caller_memory.h"
#include "kernel/xboxkrnl/export_frame.h"
#include "kernel/xboxkrnl/memory_records.h"

namespace kiv::kernel::xboxkrnl {
namespace {

constexpr u32 kLargestHeaderedBlock = 0xFD8;
constexpr u32 kDefaultPoolTag = 0x656E6F4E;  // "None"
constexpr u32 kSystemHeapFlags = 1;

}  // namespace

u32 ExAllocatePoolWithTag(u32 size, u32 tag) {
  GuestAddressSpace& space = CallerAddressSpace();
  if (size > kLargestHeaderedBlock) return space.SystemHeapAlloc(size, 0x1000, kSystemHeapFlags);
  const u32 block = space.SystemHeapAlloc(size + sizeof(X_POOL_HEADER), 0x40, kSystemHeapFlags);
  if (block == 0) return 0;
  auto* header = reinterpret_cast<X_POOL_HEADER*>(space.GetVirtualMembase() + block);
  header->magic = kPoolHeaderMagic;
  header->tag = tag;
  return block + sizeof(X_POOL_HEADER);
}

u32 ExAllocatePool(u32 size) { return ExAllocatePoolWithTag(size, kDefaultPoolTag); }

// Only addresses in the pool's own range are given back: a stray address never releases the
// title's image or its other memory.
void ExFreePool(u32 address) {
  GuestAddressSpace& space = CallerAddressSpace();
  const u32 block = (address % 0x1000) != 0 ? address - sizeof(X_POOL_HEADER) : address;
  const BaseHeap* heap = space.LookupHeapByType(false, 0x1000);
  if (block < heap->GetSystemRangeBase() || block - heap->GetHeapBase() >= heap->GetHeapSize()) return;
  space.SystemHeapFree(block, nullptr);
}

}  // namespace kiv::kernel::xboxkrnl

KIV_WRAPPED_EXPORT(ExAllocatePoolTypeWithTag, kiv::kernel::xboxkrnl::ExAllocatePoolWithTag)
KIV_WRAPPED_EXPORT(ExAllocatePoolWithTag, kiv::kernel::xboxkrnl::ExAllocatePoolWithTag)
KIV_WRAPPED_EXPORT(ExAllocatePool, kiv::kernel::xboxkrnl::ExAllocatePool)
KIV_WRAPPED_EXPORT(ExFreePool, kiv::kernel::xboxkrnl::ExFreePool)
