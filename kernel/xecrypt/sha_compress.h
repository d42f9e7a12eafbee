#pragma once
// The block functions under the SHA-1 and SHA-256 primitives: each compresses `blocks` whole 64-byte
// blocks into the chaining words. The portable and instruction-set forms give the same words; the
// dispatching form picks one by the CPU-feature record. Internal: tests reach both forms here.
#include <cstddef>

#include "base/types.h"

namespace kiv::kernel::xecrypt {

void Sha1CompressPortable(u32 h[5], const u8* data, size_t blocks) noexcept;
void Sha256CompressPortable(u32 h[8], const u8* data, size_t blocks) noexcept;
// Need the SHA extensions and SSE4.1 (GetCpuFeatures().sha).
void Sha1CompressShaNi(u32 h[5], const u8* data, size_t blocks) noexcept;
void Sha256CompressShaNi(u32 h[8], const u8* data, size_t blocks) noexcept;

void Sha1Compress(u32 h[5], const u8* data, size_t blocks) noexcept;
void Sha256Compress(u32 h[8], const u8* data, size_t blocks) noexcept;

}  // namespace kiv::kernel::xecrypt
