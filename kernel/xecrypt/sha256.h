#pragma once
// SHA-256 over the console's state: a 32-bit bit count, so one update adds its length modulo 2^29
// to the count (every byte is still hashed) and messages of 2^29 bytes or more get the console's
// digest, not the standard's.
#include "base/types.h"

namespace kiv::kernel::xecrypt {

inline constexpr u32 kSha256DigestSize = 32;
inline constexpr u32 kSha256BlockSize = 64;

struct Sha256Context {
  u32 count = 0;  // bits, modulo 2^32
  u32 h[8] = {};
  u8 block[kSha256BlockSize] = {};  // the first (count / 8) % 64 bytes are pending
};

void Sha256Init(Sha256Context& context) noexcept;
void Sha256Update(Sha256Context& context, const u8* data, u32 length) noexcept;
// Pads a copy of the pending block, so the context keeps its count and pending bytes; writes
// min(length, 32) digest bytes.
void Sha256Final(Sha256Context& context, u8* digest, u32 length) noexcept;
void Sha256Digest(const u8* data1, u32 length1, const u8* data2, u32 length2, const u8* data3, u32 length3,
                  u8* digest, u32 length) noexcept;

}  // namespace kiv::kernel::xecrypt
