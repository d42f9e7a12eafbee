#include "kernel/memory/guest_range.h"

#include <fmt/format.h>

#include "kernel/memory/address_space.h"

namespace kiv::kernel {

std::expected<std::span<u8>, Error> CheckGuestRange(const GuestAddressSpace& space, u32 address, u32 length,
                                                    GuestAccess access) {
  const u64 end = u64{address} + length;
  if (end > 0x1'0000'0000) {
    return std::unexpected(Error(2, fmt::format("guest range 0x{:08X} length {} wraps the address space", address, length)));
  }
  const BaseHeap* heap = space.LookupHeap(address);
  if (!heap) return std::unexpected(Error(2, fmt::format("guest address 0x{:08X} is in no heap", address)));
  if (end > u64{heap->GetHeapBase()} + heap->GetHeapSize()) {
    return std::unexpected(
        Error(2, fmt::format("guest range 0x{:08X} length {} crosses the end of its heap", address, length)));
  }
  u8* host = space.GetVirtualMembase() + address;
  if (length == 0) return std::span<u8>(host, 0);
  const u32 needed = static_cast<u32>(access);
  const u64 page_size = heap->GetPageSize();
  for (u64 page = address & ~(page_size - 1); page < end; page += page_size) {
    u32 protect = 0;
    if (!heap->QueryProtect(static_cast<u32>(page), &protect) || (protect & needed) != needed) {
      return std::unexpected(
          Error(2, fmt::format("guest page 0x{:08X} is not mapped with the needed access", static_cast<u32>(page))));
    }
  }
  return std::span<u8>(host, length);
}

}  // namespace kiv::kernel
