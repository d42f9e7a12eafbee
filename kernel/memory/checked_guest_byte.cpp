/*
 * Resolves a guest address once to its page record and host byte.
 */
#include "kernel/memory/checked_guest_byte.h"

#include "kernel/memory/address_space.h"

namespace kiv::kernel {

CheckedGuestByte::CheckedGuestByte(const GuestAddressSpace& space, u32 address) noexcept {
  const BaseHeap* heap = space.LookupHeap(address);
  // Summed in 64 bits because a heap that ends at 4 GiB would wrap to 0 in u32.
  if (!heap || u64{address} >= u64{heap->GetHeapBase()} + heap->GetHeapSize()) return;
  page_ = &heap->GetPageRecord((address - heap->GetHeapBase()) >> heap->GetPageShift());
  host_ = space.GetVirtualMembase() + address;
}

}  // namespace kiv::kernel
