#pragma once
// The console's Parve transform of one 8-byte block under an 8-byte key and a caller's 256-byte
// substitution table, and its CBC-MAC.
#include <cstddef>

#include "base/types.h"

namespace kiv::kernel::xecrypt {

// The input is read whole before the output is written, so they may be the same block.
void ParveEcbBlock(const u8* key, const u8* table, const u8* input, u8* output) noexcept;
// The initial value XORed with each whole 8-byte input block and transformed; bytes past the last
// whole block are not read. The initial value is not written.
void ParveCbcMacCompute(const u8* key, const u8* table, const u8* initial, const u8* input, u32 length,
                        u8* output) noexcept;

}  // namespace kiv::kernel::xecrypt
