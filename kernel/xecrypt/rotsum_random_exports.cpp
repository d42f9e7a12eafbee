// XeCryptRotSumSha and XeCryptRandom. Neither writes r3, so XeCryptRandom hands the guest its
// buffer address back.
#include <algorithm>
#include <cstring>

#include "kernel/xboxkrnl/export_frame.h"
#include "kernel/xecrypt/guest_span.h"
#include "kernel/xecrypt/rot_sum.h"
#include "kernel/xecrypt/sha1.h"

namespace kiv::kernel::xecrypt {
namespace {

void RotSumSha(u32 input1, u32 length1, u32 input2, u32 length2, u32 digest, u32 length) noexcept {
  const auto data1 = GuestInput(input1, length1);
  const auto data2 = GuestInput(input2, length2);
  const auto out = GuestOutput(digest, std::min(length, kSha1DigestSize));
  if (!data1 || !data2 || !out) return;
  RotSumSha1(data1->data(), length1, data2->data(), length2, out->data(), length);
}

// The console's "random" fill is the constant byte 0xFD; it draws nothing and keeps no state.
void Random(u32 buffer, u32 length) noexcept {
  const auto out = GuestOutput(buffer, length);
  if (!out || length == 0) return;
  std::memset(out->data(), 0xFD, length);
}

}  // namespace
}  // namespace kiv::kernel::xecrypt

KIV_WRAPPED_EXPORT(XeCryptRotSumSha, kiv::kernel::xecrypt::RotSumSha)
KIV_WRAPPED_EXPORT(XeCryptRandom, kiv::kernel::xecrypt::Random)
