#pragma once
// The two implementations of the AES block function and the process-wide choice between them.
// Round keys are always sixteen bytes each in AES order (the byte order of the guest records), for
// both implementations, so a schedule built by one runs on the other. Internal to the module; the
// tests reach both implementations through this header.
#include <cstddef>

#include "base/types.h"

namespace kiv::kernel::xecrypt {

// One block: `rounds` is Nr (10, 12 or 14); round_keys holds Nr + 1 keys in the order of use (the
// encryption keys, or for decryption the equivalent inverse cipher's keys).
using AesBlockFunction = void (*)(const u8* round_keys, u32 rounds, const u8* in, u8* out);
// CBC over whole blocks with the feed updated; input and output either identical, disjoint, or the
// output behind the input (the callers run an output ahead of its input block by block).
using AesCbcFunction = void (*)(const u8* round_keys, u32 rounds, const u8* in, size_t blocks, u8* out,
                                u8* feed);
// The AES-128 key expansion of the host state: 11 encryption keys, then 11 decryption keys in the
// order of use.
using AesExpand128Function = void (*)(const u8* key, u8* state);

struct AesEngine {
  AesBlockFunction encrypt;
  AesBlockFunction decrypt;
  AesCbcFunction cbc_encrypt;
  AesCbcFunction cbc_decrypt;
  AesExpand128Function expand128;
};

// FIPS 197 key expansion into round keys ek[0..Nr]; returns Nr, or 0 for a bit length other than 128,
// 192 or 256 (nothing written).
u32 AesExpandKeyTable(u8* round_keys, const u8* key, u32 key_bits) noexcept;
// Turns a copy of ek[0..Nr] into the decryption keys in the order of use: the order reversed, then
// InvMixColumns on keys 1 to Nr − 1. Returns Nr (0 for a bad bit length, nothing changed).
u32 AesInvertKeyTable(u8* round_keys, u32 key_bits) noexcept;

void AesTableEncryptBlock(const u8* round_keys, u32 rounds, const u8* in, u8* out) noexcept;
void AesTableDecryptBlock(const u8* round_keys, u32 rounds, const u8* in, u8* out) noexcept;

const AesEngine& AesTableEngine() noexcept;
// The engine on the AES instructions, or null when the processor has none.
const AesEngine* AesHardwareEngine() noexcept;
// The engine every AES operation uses: the hardware one where the processor has the instructions.
// Chosen once, thread-safely, at first use; constant afterwards.
const AesEngine& AesSelectedEngine() noexcept;

}  // namespace kiv::kernel::xecrypt
