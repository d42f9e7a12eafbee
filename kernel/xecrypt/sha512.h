#pragma once
// SHA-512 and SHA-384 over the console's state: the context counts bits in 64 bits, but the record
// keeps a 32-bit byte count, so messages of 2^32 bytes or more get the console's digest. One update
// adds its length modulo 2^29 to the count (every byte is still hashed). SHA-384 shares the
// context and the update.
#include <cstddef>

#include "base/types.h"

namespace kiv::kernel::xecrypt {

inline constexpr u32 kSha384DigestSize = 48;
inline constexpr u32 kSha512DigestSize = 64;
inline constexpr u32 kSha512BlockSize = 128;

struct Sha512Context {
  u64 count = 0;  // bits
  u64 h[8] = {};
  u8 block[kSha512BlockSize] = {};  // the first (count / 8) % 128 bytes are pending
};

void Sha512Init(Sha512Context& context) noexcept;
void Sha384Init(Sha512Context& context) noexcept;
void Sha512Update(Sha512Context& context, const u8* data, u32 length) noexcept;
inline void Sha384Update(Sha512Context& context, const u8* data, u32 length) noexcept {
  Sha512Update(context, data, length);
}
// Pad a copy of the pending block, so the context keeps its count and pending bytes; write
// min(length, 64) or min(length, 48) digest bytes.
void Sha512Final(Sha512Context& context, u8* digest, u32 length) noexcept;
void Sha384Final(Sha512Context& context, u8* digest, u32 length) noexcept;
void Sha512Digest(const u8* data1, u32 length1, const u8* data2, u32 length2, const u8* data3, u32 length3,
                  u8* digest, u32 length) noexcept;
void Sha384Digest(const u8* data1, u32 length1, const u8* data2, u32 length2, const u8* data3, u32 length3,
                  u8* digest, u32 length) noexcept;

// The block function (internal; portable: there are no SHA-512 instructions to use).
void Sha512Compress(u64 h[8], const u8* data, size_t blocks) noexcept;

}  // namespace kiv::kernel::xecrypt
