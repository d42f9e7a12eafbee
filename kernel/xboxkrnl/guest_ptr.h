#pragma once
// The marshalled forms of guest pointer arguments of the kernel exports.
#include "base/endian.h"
#include "base/guest_pointer.h"
#include "base/types.h"

namespace kiv::kernel::xboxkrnl {

// A pointer argument: the host view of the guest record (null for guest address 0) and the guest
// address itself, which implementations hand on where the guest expects an address back (APC
// arguments, completion contexts, object addresses). Not range-checked: membase + any u32 stays
// inside the reservation of the address space.
template <typename T = void>
struct GuestPtr {
  using element_type = T;

  T* host = nullptr;
  u32 guest = 0;

  static GuestPtr FromGuest(u8* membase, u32 address) noexcept {
    return {address ? reinterpret_cast<T*>(membase + address) : nullptr, address};
  }
  // The record a pointer field of a guest structure refers to.
  static GuestPtr FromGuest(u8* membase, be_ptr<T> field) noexcept { return FromGuest(membase, field.address()); }

  T* get() const noexcept { return host; }
  u32 address() const noexcept { return guest; }
  explicit operator bool() const noexcept { return host != nullptr; }
  template <typename U = T>
    requires(!std::is_void_v<U>)
  U* operator->() const noexcept {
    return host;
  }
  template <typename U = T>
    requires(!std::is_void_v<U>)
  U& operator*() const noexcept {
    return *host;
  }
};

// A time-out that the frame reads for the implementation: the guest's big-endian signed count of
// 100 ns units copied into a host value, or null when the guest passed address 0 (wait forever).
// The frame never writes the value back.
struct Timeout {
  const s64* value = nullptr;

  explicit operator bool() const noexcept { return value != nullptr; }
  s64 operator*() const noexcept { return *value; }
};

// A parameter position the implementation does not use: the frame reads nothing for it.
struct Unused {};

}  // namespace kiv::kernel::xboxkrnl
