#pragma once
// What the processor offers the cryptographic primitives, read once and constant afterwards.
#include "base/types.h"

namespace kiv::kernel::xecrypt {

struct CpuFeatureRecord {
  bool aes = false;  // AESENC and friends, with the SSE4.1 the hardware paths also use
};

const CpuFeatureRecord& CpuFeatures() noexcept;

}  // namespace kiv::kernel::xecrypt
