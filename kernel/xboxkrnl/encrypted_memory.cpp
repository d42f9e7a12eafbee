// Encrypted memory: committed 64 KiB blocks in 0x8C000000-0x8FFFFFFF of the 0x80000000 heap. The
// free takes either the address the allocation wrote or that address's 64 KiB page index from the
// heap base; it releases only the start of such a block, so the image below is never touched.
#include "base/log.h"
#include "kernel/log_categories.h"
#include "kernel/memory/address_space.h"
#include "kernel/memory/base_heap.h"
#include "kernel/xboxkrnl/caller_memory.h"
#include "kernel/xboxkrnl/export_frame.h"
#include "kernel/xboxkrnl/nt_status.h"

namespace kiv::kernel::xboxkrnl {
namespace {

// Both bounds are inclusive: the window is 0x4000000 bytes, or 1024 pages of 64 KiB.
constexpr u32 kEncryptedLow = 0x8C000000;
constexpr u32 kEncryptedHigh = 0x8FFFFFFF;
constexpr u32 kEncryptedHeapBase = 0x80000000;
constexpr u32 kEncryptedPage = 0x10000;
constexpr u32 kLargestEncryptedBlock = 0x1000000;

constexpr bool InEncryptedRange(u64 address) noexcept { return address >= kEncryptedLow && address <= kEncryptedHigh; }

}  // namespace

// The Unused parameter still takes r3, so the size comes from r4 and the address pointer from r5.
u32 NtAllocateEncryptedMemory(Unused, u32 size, GuestPtr<be<u32>> address_pointer) {
  GuestAddressSpace& space = CallerAddressSpace();
  // Rounding up is done in 64 bits: 0xFFFFFFFF becomes 0x100000000 and is refused, where 32 bits
  // would wrap to 0 and pass. A size of 0xFF0001 rounds to 0x1000000 and is still accepted.
  if (size == 0 || ((u64{size} + kEncryptedPage - 1) & ~u64{kEncryptedPage - 1}) > kLargestEncryptedBlock) {
    return kStatusInvalidParameter;
  }
  // Resolved before the allocation, so an unwritable address cannot leave a committed block whose
  // address the caller never gets.
  be<u32>* address_word = address_pointer ? CallerWord(space, address_pointer.address()) : nullptr;
  if (address_pointer && !address_word) return kStatusAccessViolation;
  BaseHeap* heap = space.LookupHeap(kEncryptedHeapBase);
  u32 address = 0;
  if (!heap->AllocRange(kEncryptedLow, kEncryptedHigh, size, kEncryptedPage, kAllocCommit | kAllocCharge,
                        kProtectRead | kProtectWrite, false, &address)) {
    return kStatusUnsuccessful;
  }
  log::Write(g_kernel_log, log::kTrace, "NtAllocateEncryptedMemory -> addr={:#x}", address);
  if (address_word) *address_word = address;
  return kStatusSuccess;
}

u32 NtFreeEncryptedMemory(Unused, GuestPtr<be<u32>> block_pointer) {
  GuestAddressSpace& space = CallerAddressSpace();
  if (!block_pointer) return kStatusInvalidParameter;
  const be<u32>* block_word = CallerWord(space, block_pointer.address());
  if (!block_word) return kStatusAccessViolation;
  const u32 word = *block_word;
  // Index 0xC00 gives 0x8C000000 and 0xFFF gives 0x8FFF0000; such small words cannot be mistaken
  // for addresses in the window. The product needs 64 bits: 0x10C00 would otherwise wrap to
  // 0x8C000000 and free another block.
  const u64 address = InEncryptedRange(word) ? u64{word} : kEncryptedHeapBase + u64{word} * kEncryptedPage;
  if (!InEncryptedRange(address)) return kStatusInvalidParameter;
  BaseHeap* heap = space.LookupHeap(static_cast<u32>(address));
  HeapAllocation info;
  // An address inside a block is refused too: for a two-page block at 0x8C000000, 0x8C010000 has a
  // different allocation_base.
  if (!heap || heap->GetHeapType() != HeapType::kImage || !heap->QueryRegionInfo(static_cast<u32>(address), &info) ||
      info.state == 0 || info.allocation_base != address) {
    return kStatusInvalidParameter;
  }
  space.SystemHeapFree(static_cast<u32>(address), nullptr);
  return kStatusSuccess;
}

}  // namespace kiv::kernel::xboxkrnl

KIV_WRAPPED_EXPORT(NtAllocateEncryptedMemory, kiv::kernel::xboxkrnl::NtAllocateEncryptedMemory)
KIV_WRAPPED_EXPORT(NtFreeEncryptedMemory, kiv::kernel::xboxkrnl::NtFreeEncryptedMemory)
