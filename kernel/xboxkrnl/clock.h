#pragma once
// The guest clock's tick count in the interrupt time's 100 ns units.
#include "base/types.h"

namespace kiv::kernel::xboxkrnl {

// ticks / frequency seconds, the quotient and the remainder converted apart so that no tick count
// overflows: exactly floor(ticks x 10,000,000 / frequency) whenever that fits 64 bits.
constexpr u64 TicksToInterruptTime(u64 ticks, u64 frequency) noexcept {
  constexpr u64 kUnitsPerSecond = 10'000'000;
  const u64 remainder_units =
      static_cast<u64>(static_cast<unsigned __int128>(ticks % frequency) * kUnitsPerSecond / frequency);
  return ticks / frequency * kUnitsPerSecond + remainder_units;
}

}  // namespace kiv::kernel::xboxkrnl
