#pragma once
// DES (FIPS 46-3) and triple DES (SP 800-67, three keys, encrypt-decrypt-encrypt), on the round keys
// a guest schedule record holds. The record packs each 48-bit round key in two big-endian words:
// word 0 holds the six-bit groups of S-boxes 1, 3, 5 and 7 in bits 2-7, 10-15, 18-23 and 26-31,
// word 1 rotated right by 4 those of S-boxes 2, 4, 6 and 8 in the same places, each group with its
// first key bit lowest; the other bits are written 0 and ignored. Blocks and keys are 8 bytes read
// as one big-endian value.
#include <cstddef>

#include "base/types.h"

namespace kiv::kernel::xecrypt {

// Sixteen round keys in the form the rounds use: word 0 as packed, word 1 already rotated right by 4.
struct DesRoundKeys {
  u32 k[16][2];
};

DesRoundKeys DesKeyExpand(u64 key) noexcept;
void Des3KeyExpand(u64 key1, u64 key2, u64 key3, DesRoundKeys (&keys)[3]) noexcept;

// Writes all 128 bytes of a schedule record; reads one, ignoring the bits that are written 0.
void DesPackRoundKeys(const DesRoundKeys& keys, u8* record) noexcept;
DesRoundKeys DesUnpackRoundKeys(const u8* record) noexcept;
void Des3UnpackRoundKeys(const u8* record, DesRoundKeys (&keys)[3]) noexcept;

u64 DesEcbBlock(const DesRoundKeys& keys, u64 block, bool encrypt) noexcept;
u64 Des3EcbBlock(const DesRoundKeys (&keys)[3], u64 block, bool encrypt) noexcept;

// CBC over `blocks` whole blocks; `feed` is the previous block in and the last ciphertext block out.
// Each input block is read before its output block is written, so the output may equal the input or
// lie before it.
void DesCbcCrypt(const DesRoundKeys& keys, const u8* input, size_t blocks, u8* output, u64& feed,
                 bool encrypt) noexcept;
void Des3CbcCrypt(const DesRoundKeys (&keys)[3], const u8* input, size_t blocks, u8* output, u64& feed,
                  bool encrypt) noexcept;

// Bits 7 to 1 of each byte kept, bit 0 set so that the byte has odd parity. Byte by byte, in the
// order memmove would copy, so the output may overlap the input.
void DesSetOddParity(const u8* input, size_t length, u8* output) noexcept;

}  // namespace kiv::kernel::xecrypt
