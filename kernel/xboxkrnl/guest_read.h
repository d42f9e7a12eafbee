#pragma once
// Small guest reads and writes of the run-time library exports: a checked range, then the
// recoverable copy, so that a bad address or a page lost midway gives false and no host fault.
#include "base/types.h"

namespace kiv::kernel::xboxkrnl {

bool ReadGuestBytes(u32 address, void* destination, u32 length) noexcept;
bool WriteGuestBytes(u32 address, const void* source, u32 length) noexcept;

template <typename T>
bool ReadGuest(u32 address, T& value) noexcept {
  return ReadGuestBytes(address, &value, sizeof(T));
}
template <typename T>
bool WriteGuest(u32 address, const T& value) noexcept {
  return WriteGuestBytes(address, &value, sizeof(T));
}

}  // namespace kiv::kernel::xboxkrnl
