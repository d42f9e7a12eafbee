#pragma once
// ChainAndSumMac, the console's 64-bit MAC over 32-bit words, computed modulo 2^31 - 1.
#include <cstddef>

#include "base/types.h"

namespace kiv::kernel::xecrypt {

// Over `count` big-endian data words where they lie (an odd last word takes no part); the result is
// two host-order words.
void ChainAndSumMacCompute(const u32 (&p)[2], const u32 (&q)[2], const u8* words, size_t count,
                           u32 (&result)[2]) noexcept;

}  // namespace kiv::kernel::xecrypt
