#pragma once
// The console's 2048-bit signature scheme: a salted SHA-1 encoding under an RC4 mask with the trailer
// byte 0xBC, signed and verified with the RSA operations on 32-element keys.
#include <span>

#include "base/types.h"

namespace kiv::kernel::xecrypt {

inline constexpr u32 kConsoleSignatureSize = 256;
inline constexpr u32 kConsoleSignatureCount = 32;  // the key count the scheme takes
inline constexpr u32 kSignatureSaltSize = 10;

// Writes the 256-byte block (32 elements) for the 20-byte digest and 10-byte salt. The block is
// written only after both are read, so it may overlap them.
void FormatQwBeSignature(u8* block, const u8* digest, const u8* salt) noexcept;
// 1 with the signature written, 0 (nothing written) for a key count other than 32 or a key the
// private operation refuses. `key` spans the private key record.
u32 CreateQwBeSignature(u8* signature, const u8* digest, const u8* salt, std::span<const u8> key) noexcept;
// 1 when the public operation of the key turns the signature into the block of the digest and salt;
// 0 for a key count other than 32, an exponent other than 3 or 65537, or a refused public operation.
u32 VerifyQwBeSignature(const u8* signature, const u8* digest, const u8* salt, std::span<const u8> key) noexcept;

}  // namespace kiv::kernel::xecrypt
