#pragma once
// The face of a kernel event that the other SDK modules signal (graphics interrupts, audio
// clients): set and reset, each returning 1.
#include "base/types.h"

namespace kiv::kernel {

class IGuestEvent {
 public:
  virtual ~IGuestEvent() = default;
  virtual u32 Set() = 0;
  virtual u32 Reset() = 0;
};

}  // namespace kiv::kernel
