#pragma once
// The console's RotSum checksum over two inputs, sealed with SHA-1.
#include <cstddef>

#include "base/types.h"

namespace kiv::kernel::xecrypt {

// Sums the big-endian 64-bit words of each input (its own trailing bytes take no part) into the
// carry count, rotated sum, borrow count and rotated difference; then SHA-1 over that 32-byte block
// twice, both inputs whole, and the complemented block twice, into min(length, 20) digest bytes.
void RotSumSha1(const u8* data1, u32 length1, const u8* data2, u32 length2, u8* digest, u32 length) noexcept;

}  // namespace kiv::kernel::xecrypt
