#pragma once
// EMSA-PKCS1-v1_5 blocks over a SHA-1 digest, stored byte-reversed: byte 0 of the block is the least
// significant byte of the encoded number.
#include "base/types.h"

namespace kiv::kernel::xecrypt {

inline constexpr u32 kPkcs1MinLength = 39;
inline constexpr u32 kPkcs1MaxLength = 512;

// Writes the L-byte block for the 20-byte digest: type 0 carries the SHA-1 DigestInfo with NULL
// parameters, type 1 the one without, type 2 only the separator, any other type neither. Expects
// kPkcs1MinLength ≤ length ≤ kPkcs1MaxLength.
void FormatPkcs1Signature(const u8* digest, u32 type, u8* block, u32 length) noexcept;
// 1 when the block equals the one its byte 22 selects (0x00 type 0, 0x1A type 1, else type 2) for the
// digest; 0 otherwise and for a length outside the bounds.
u32 VerifyPkcs1Signature(const u8* digest, const u8* block, u32 length) noexcept;

}  // namespace kiv::kernel::xecrypt
