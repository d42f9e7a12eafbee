// RtlComputeCrc32 over guest memory. The bytes pass through a host block by the recoverable checked
// copy, so pages taken away under the computation give the start value back instead of a crash.
#include "base/endian.h"
#include "kernel/memory/guest_copy.h"
#include "kernel/xboxkrnl/crc32.h"
#include "kernel/xboxkrnl/export_frame.h"
#include "kernel/xecrypt/guest_span.h"

namespace kiv::kernel::xboxkrnl {
namespace {

constexpr size_t kBlock = 4096;  // stays in the first-level cache beside the tables

u32 RtlComputeCrc32(u32 start, u32 data, u32 length) noexcept {
  if (length == 0) return start;
  const auto bytes = xecrypt::GuestInput(data, length);
  if (!bytes) return start;
  alignas(64) u8 block[kBlock];
  u32 crc = start;
  for (size_t done = 0; done < length;) {
    const size_t n = std::min<size_t>(kBlock, length - done);
    if (GuestCopy(block, bytes->data() + done, n) != 0) return start;
    crc = Crc32(crc, block, n);
    done += n;
  }
  return crc;
}

}  // namespace
}  // namespace kiv::kernel::xboxkrnl

KIV_WRAPPED_EXPORT(RtlComputeCrc32, kiv::kernel::xboxkrnl::RtlComputeCrc32)
