#pragma once
// A bounded scan of a guest C string over readable pages only: the text is not copied and need not
// be terminated within its length.
#include <optional>

#include "base/types.h"

namespace kiv::kernel {

class GuestAddressSpace;

struct GuestAddressSpaceView {
  GuestAddressSpace* space;
  u8* membase;
};

struct GuestCString {
  const char* data;
  u64 length;  // bytes before the terminator, or the bytes scanned when none was found
  bool terminated;  // the scan ended at a zero byte
};

// None for address 0 or an unreadable first page; otherwise the text up to its terminator, to
// max_bytes, to the end of the readable pages or to the top of the address space.
std::optional<GuestCString> ReadGuestCString(GuestAddressSpaceView view, u32 address, u64 max_bytes) noexcept;

}  // namespace kiv::kernel
