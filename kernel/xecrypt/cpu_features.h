#pragma once
// The processor extensions the cipher and hash primitives can use. Read once, on first use, and
// constant afterwards: the choice only changes speed, never a result.
namespace kiv::kernel::xecrypt {

struct CpuFeatures {
  bool sha = false;    // SHA-1 and SHA-256 instructions (with SSE4.1, which their paths also use)
  bool aes = false;    // AES round instructions
  bool sse41 = false;  // SSE4.1 (and the SSSE3 byte shuffle below it)
};

// The process-wide record; the first call (from any thread) fills it.
const CpuFeatures& GetCpuFeatures() noexcept;

}  // namespace kiv::kernel::xecrypt
