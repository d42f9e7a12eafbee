#include "kernel/xecrypt/cpu_features.h"

#include <cpuid.h>

namespace kiv::kernel::xecrypt {
namespace {

CpuFeatureRecord ReadCpuFeatures() {
  CpuFeatureRecord record;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
    record.aes = (ecx & bit_AES) && (ecx & bit_SSE4_1);
  }
  return record;
}

}  // namespace

const CpuFeatureRecord& CpuFeatures() noexcept {
  static const CpuFeatureRecord record = ReadCpuFeatures();
  return record;
}

}  // namespace kiv::kernel::xecrypt
