// The HMAC exports: Init, Update and Final over the title's two-half record, the one-shots and the
// HMAC-SHA-1 verify.
#include "kernel/xboxkrnl/export_frame.h"
#include "kernel/xecrypt/hash_algorithms.h"
#include "kernel/xecrypt/hash_exports.h"

namespace kiv::kernel::xecrypt {
namespace {

// 1 when the first expected_length bytes of the MAC match; 0 as well when a span fails its check.
u32 HmacShaVerify(u32 key, u32 key_length, u32 input1, u32 length1, u32 input2, u32 length2, u32 input3, u32 length3,
                  u32 expected, u32 expected_length) noexcept {
  const auto key_bytes = GuestInput(key, std::min(key_length, 64u));
  const auto data1 = OptionalGuestInput(input1, length1);
  const auto data2 = OptionalGuestInput(input2, length2);
  const auto data3 = OptionalGuestInput(input3, length3);
  // Lengths over 20 answer 0 without reading the expected bytes.
  const auto expected_bytes = GuestInput(expected, expected_length <= kSha1DigestSize ? expected_length : 0);
  if (!key_bytes || !data1 || !data2 || !data3 || !expected_bytes) return 0;
  return HmacSha1Verify(key_bytes->data(), key_length, data1->data(), length1, data2->data(), length2, data3->data(),
                        length3, expected_bytes->data(), expected_length)
             ? 1
             : 0;
}

}  // namespace
}  // namespace kiv::kernel::xecrypt

using HmacShaExports = kiv::kernel::xecrypt::HmacExports<kiv::kernel::xecrypt::HmacSha1Algorithm>;
using HmacMd5Exports = kiv::kernel::xecrypt::HmacExports<kiv::kernel::xecrypt::HmacMd5Algorithm>;

KIV_WRAPPED_EXPORT(XeCryptHmacShaInit, HmacShaExports::Init)
KIV_WRAPPED_EXPORT(XeCryptHmacShaUpdate, HmacShaExports::Update)
KIV_WRAPPED_EXPORT(XeCryptHmacShaFinal, HmacShaExports::Final)
KIV_WRAPPED_EXPORT(XeCryptHmacSha, HmacShaExports::OneShot)
KIV_WRAPPED_EXPORT(XeCryptHmacShaVerify, kiv::kernel::xecrypt::HmacShaVerify)
KIV_WRAPPED_EXPORT(XeCryptHmacMd5Init, HmacMd5Exports::Init)
KIV_WRAPPED_EXPORT(XeCryptHmacMd5Update, HmacMd5Exports::Update)
KIV_WRAPPED_EXPORT(XeCryptHmacMd5Final, HmacMd5Exports::Final)
KIV_WRAPPED_EXPORT(XeCryptHmacMd5, HmacMd5Exports::OneShot)
