#pragma once
// MD5 (RFC 1321) over the console's state: a 32-bit byte count, the chaining words A, B, C, D and
// the pending block. Final pads through the update path, so the count ends on a block boundary.
#include <cstddef>

#include "base/types.h"

namespace kiv::kernel::xecrypt {

inline constexpr u32 kMd5DigestSize = 16;
inline constexpr u32 kMd5BlockSize = 64;

struct Md5Context {
  u32 count = 0;  // bytes, modulo 2^32
  u32 h[4] = {};  // A, B, C, D
  u8 block[kMd5BlockSize] = {};
};

void Md5Init(Md5Context& context) noexcept;
void Md5Update(Md5Context& context, const u8* data, u32 length) noexcept;
// Writes min(length, 16) digest bytes (A, B, C, D little-endian); nothing for length 0.
void Md5Final(Md5Context& context, u8* digest, u32 length) noexcept;
void Md5Digest(const u8* data1, u32 length1, const u8* data2, u32 length2, const u8* data3, u32 length3,
               u8* digest, u32 length) noexcept;

// The block function (internal).
void Md5Compress(u32 h[4], const u8* data, size_t blocks) noexcept;

}  // namespace kiv::kernel::xecrypt
