#pragma once
// The console's NT protection values and the guest protect of the page heaps, both ways. Pure
// functions of the value: the memory exports validate and convert with these alone.
#include "base/types.h"

namespace kiv::kernel::xboxkrnl {

// NT protection bits the memory exports know.
inline constexpr u32 kPageNoAccess = 0x01;
inline constexpr u32 kPageReadOnly = 0x02;
inline constexpr u32 kPageReadWrite = 0x04;
inline constexpr u32 kPageExecuteRead = 0x20;
inline constexpr u32 kPageExecuteReadWrite = 0x40;
inline constexpr u32 kPageNoCache = 0x200;
inline constexpr u32 kPageWriteCombine = 0x400;

// Guest protect of an NT value: read-only forms give 1, read-write forms 3, anything else 0.
constexpr u32 GuestProtectFromNT(u32 value) noexcept {
  if (value & (kPageReadOnly | kPageExecuteRead)) return 1;
  if (value & (kPageReadWrite | kPageExecuteReadWrite)) return 3;
  return 0;
}

// The same with the cache bits carried over: no-cache (0x200) gives 4, write-combine (0x400) 8.
constexpr u32 GuestProtectWithCacheBits(u32 value) noexcept {
  return GuestProtectFromNT(value) | ((value >> 7) & 0xC);
}

// NT value of a guest protect: no access, read-only or read-write, with its cache bits.
constexpr u32 NTProtectFromGuest(u32 protect) noexcept {
  const u32 access = protect & 3;
  const u32 base = access == 0 ? kPageNoAccess : access == 1 ? kPageReadOnly : kPageReadWrite;
  return base | ((protect & 0xC) << 7);
}

// Exactly one of the access bits 0x67 is set.
constexpr bool HasOneAccessBit(u32 value) noexcept {
  const u32 access = value & 0x67;
  return access != 0 && (access & (access - 1)) == 0;
}

// A protection value the allocate and protect exports accept: bits of 0x3167 only, no-access never
// with the cache or guard bits of 0x3100, exactly one access bit.
constexpr bool IsValidNTProtect(u32 value) noexcept {
  if (value & ~0x3167u) return false;
  if ((value & kPageNoAccess) && (value & 0x3100)) return false;
  return HasOneAccessBit(value);
}

// Pages with this NT protection can be written by the guest.
constexpr bool IsWritableNTProtect(u32 value) noexcept {
  return (value & (kPageReadWrite | kPageExecuteReadWrite)) != 0 && (value & (kPageReadOnly | kPageExecuteRead)) == 0;
}

}  // namespace kiv::kernel::xboxkrnl
