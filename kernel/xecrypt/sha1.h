#pragma once
// SHA-1 over the console's state: a 32-bit byte count, the five chaining words and the pending
// block. Messages of 2^29 bytes or more get the console's digest, whose length field carries only
// the low 32 bits of the bit count.
#include "base/types.h"

namespace kiv::kernel::xecrypt {

inline constexpr u32 kSha1DigestSize = 20;
inline constexpr u32 kSha1BlockSize = 64;

struct Sha1Context {
  u32 count = 0;  // bytes, modulo 2^32
  u32 h[5] = {};
  u8 block[kSha1BlockSize] = {};  // the first count % 64 bytes are pending
};

void Sha1Init(Sha1Context& context) noexcept;
void Sha1Update(Sha1Context& context, const u8* data, u32 length) noexcept;
// Pads through the update path, so the count ends on the next block boundary, then writes
// min(length, 20) digest bytes.
void Sha1Final(Sha1Context& context, u8* digest, u32 length) noexcept;
// One-shot over up to three spans; a span with a null pointer or length 0 is skipped.
void Sha1Digest(const u8* data1, u32 length1, const u8* data2, u32 length2, const u8* data3, u32 length3,
                u8* digest, u32 length) noexcept;

}  // namespace kiv::kernel::xecrypt
