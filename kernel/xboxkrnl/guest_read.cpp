/*
 * Both directions resolve the guest range to a host span and copy raw bytes without swapping, so
 * callers pass big-endian types such as be<u32> and discard a failed read.
 */
#include "kernel/xboxkrnl/guest_read.h"

#include "kernel/memory/guest_copy.h"
#include "kernel/xecrypt/guest_span.h"

namespace kiv::kernel::xboxkrnl {

bool ReadGuestBytes(u32 address, void* destination, u32 length) noexcept {
  const auto bytes = xecrypt::GuestInput(address, length);
  return bytes && GuestCopy(destination, bytes->data(), length) == 0;
}

bool WriteGuestBytes(u32 address, const void* source, u32 length) noexcept {
  const auto bytes = xecrypt::GuestOutput(address, length);
  return bytes && GuestCopy(bytes->data(), source, length) == 0;
}

}  // namespace kiv::kernel::xboxkrnl
