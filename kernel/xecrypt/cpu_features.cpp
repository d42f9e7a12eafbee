/*
 * Turns CPUID leaves 1 and 7 into cached flags; a failed query leaves its flags false.
 */
#include "kernel/xecrypt/cpu_features.h"

#include <cpuid.h>

namespace kiv::kernel::xecrypt {
namespace {

CpuFeatures DetectCpuFeatures() noexcept {
  CpuFeatures features;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return features;
  const bool ssse3 = (ecx & bit_SSSE3) != 0;
  features.sse41 = ssse3 && (ecx & bit_SSE4_1) != 0;
  features.aes = features.sse41 && (ecx & bit_AES) != 0;
  // Leaf 7 overwrites ecx, so the leaf 1 bits must be tested first.
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) {
    features.sha = features.sse41 && (ebx & bit_SHA) != 0;
  }
  return features;
}

}  // namespace

const CpuFeatures& GetCpuFeatures() noexcept {
  // Static initialisation runs once; concurrent first callers wait for it.
  static const CpuFeatures features = DetectCpuFeatures();
  return features;
}

}  // namespace kiv::kernel::xecrypt
