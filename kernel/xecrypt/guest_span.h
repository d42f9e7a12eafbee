#pragma once
// The one door from an XeCrypt export to the guest bytes it reads or writes: a guest address and a
// byte length become a host span only when the whole range lies in one heap of the calling thread's
// address space and every page of it allows the access. Every export checks all of its spans before
// it touches any, so a bad range leaves guest memory unwritten.
#include <cstring>
#include <optional>
#include <span>

#include "base/endian.h"
#include "base/types.h"
#include "kernel/memory/guest_range.h"

namespace kiv::kernel::xecrypt {

// The host bytes of [address, address + length), or nullopt when the range fails its check. Lengths
// are 64-bit so that a count scaled to bytes (words, blocks) cannot wrap: a range past 4 GiB fails.
// A zero length is not checked and gives an empty span; address 0 with a length is refused.
std::optional<std::span<u8>> GuestSpan(u32 address, u64 length, GuestAccess access) noexcept;

inline std::optional<std::span<const u8>> GuestInput(u32 address, u64 length) noexcept {
  auto span = GuestSpan(address, length, GuestAccess::kRead);
  if (!span) return std::nullopt;
  return std::span<const u8>(*span);
}
inline std::optional<std::span<u8>> GuestOutput(u32 address, u64 length) noexcept {
  return GuestSpan(address, length, GuestAccess::kWrite);
}

// An input of a one-shot export: address 0 means the span is absent and is skipped unchecked (data
// null); any other address is checked as GuestInput.
inline std::optional<std::span<const u8>> OptionalGuestInput(u32 address, u32 length) noexcept {
  if (address == 0) return std::span<const u8>();
  return GuestInput(address, length);
}

// A guest state record of type R: the host bytes of its sizeof(R) bytes, checked for writing (the
// exports that keep a record rewrite it) or for reading only.
template <typename R>
u8* GuestRecord(u32 address) noexcept {
  auto span = GuestOutput(address, sizeof(R));
  return span ? span->data() : nullptr;
}
template <typename R>
const u8* GuestRecordInput(u32 address) noexcept {
  auto span = GuestInput(address, sizeof(R));
  return span ? span->data() : nullptr;
}

// A guest record copied into a host image (guest records need not be aligned for the host type).
template <typename R>
R ReadRecordImage(const u8* guest) noexcept {
  R image;
  std::memcpy(&image, guest, sizeof(R));
  return image;
}

}  // namespace kiv::kernel::xecrypt
