#pragma once
// The translated image the dispatch and thread tests register: code inside an image whose end is on
// a 64 KiB page, so the guest function table sits right after it.
#include "base/types.h"

namespace kiv::test {

inline constexpr u32 kImageBase = 0x82000000;
inline constexpr u32 kImageSize = 0x100000;
inline constexpr u32 kCodeBase = 0x82010000;
inline constexpr u32 kCodeSize = 0x40000;

}  // namespace kiv::test
