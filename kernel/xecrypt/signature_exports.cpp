// The PKCS#1 and console signature exports. Spans are checked before anything is read or written; a
// failed check writes nothing and answers 0 where the export has a result.
#include <cstring>

#include "base/endian.h"
#include "kernel/xboxkrnl/export_frame.h"
#include "kernel/xecrypt/console_signature.h"
#include "kernel/xecrypt/guest_span.h"
#include "kernel/xecrypt/pkcs1.h"
#include "kernel/xecrypt/rsa.h"

namespace kiv::kernel::xecrypt {
namespace {

constexpr u32 kDigestSize = 20;

bool Pkcs1LengthAllowed(u32 length) { return length >= kPkcs1MinLength && length <= kPkcs1MaxLength; }

void XeCryptBnDwLePkcs1Format(u32 digest, u32 type, u32 block, u32 length) noexcept {
  if (!Pkcs1LengthAllowed(length)) return;
  const auto digest_bytes = GuestInput(digest, kDigestSize);
  const auto out = GuestOutput(block, length);
  if (!digest_bytes || !out) return;
  u8 copy[kDigestSize];  // the digest may lie inside the block
  std::memcpy(copy, digest_bytes->data(), kDigestSize);
  FormatPkcs1Signature(copy, type, out->data(), length);
}

u32 XeCryptBnDwLePkcs1Verify(u32 digest, u32 block, u32 length) noexcept {
  if (!Pkcs1LengthAllowed(length)) return 0;
  const auto digest_bytes = GuestInput(digest, kDigestSize);
  const auto in = GuestInput(block, length);
  if (!digest_bytes || !in) return 0;
  return VerifyPkcs1Signature(digest_bytes->data(), in->data(), length);
}

void XeCryptBnQwBeSigFormat(u32 block, u32 digest, u32 salt) noexcept {
  const auto digest_bytes = GuestInput(digest, kDigestSize);
  const auto salt_bytes = GuestInput(salt, kSignatureSaltSize);
  const auto out = GuestOutput(block, kConsoleSignatureSize);
  if (!digest_bytes || !salt_bytes || !out) return;
  FormatQwBeSignature(out->data(), digest_bytes->data(), salt_bytes->data());
}

// The key of a signature export: its count word checked and read first, then the record of the
// form the count implies.
std::optional<std::span<const u8>> SignatureKey(u32 key, u64 (*size)(u32)) {
  const auto head = GuestInput(key, 4);
  if (!head) return std::nullopt;
  const u32 count = LoadBE<u32>(head->data());
  if (count != kConsoleSignatureCount) return head;  // refused by the operation, nothing more read
  return GuestInput(key, size(count));
}

u64 PrivateSize(u32 count) { return RsaPrivateKeySize(count); }
u64 PublicSize(u32 count) { return RsaPublicKeySize(count); }

u32 XeCryptBnQwBeSigCreate(u32 signature, u32 digest, u32 salt, u32 key) noexcept {
  const auto key_bytes = SignatureKey(key, &PrivateSize);
  const auto digest_bytes = GuestInput(digest, kDigestSize);
  const auto salt_bytes = GuestInput(salt, kSignatureSaltSize);
  const auto out = GuestOutput(signature, kConsoleSignatureSize);
  if (!key_bytes || !digest_bytes || !salt_bytes || !out) return 0;
  return CreateQwBeSignature(out->data(), digest_bytes->data(), salt_bytes->data(), *key_bytes);
}

u32 XeCryptBnQwBeSigVerify(u32 signature, u32 digest, u32 salt, u32 key) noexcept {
  const auto key_bytes = SignatureKey(key, &PublicSize);
  const auto digest_bytes = GuestInput(digest, kDigestSize);
  const auto salt_bytes = GuestInput(salt, kSignatureSaltSize);
  const auto in = GuestInput(signature, kConsoleSignatureSize);
  if (!key_bytes || !digest_bytes || !salt_bytes || !in) return 0;
  return VerifyQwBeSignature(in->data(), digest_bytes->data(), salt_bytes->data(), *key_bytes);
}

}  // namespace
}  // namespace kiv::kernel::xecrypt

KIV_WRAPPED_EXPORT(XeCryptBnDwLePkcs1Format, kiv::kernel::xecrypt::XeCryptBnDwLePkcs1Format)
KIV_WRAPPED_EXPORT(XeCryptBnDwLePkcs1Verify, kiv::kernel::xecrypt::XeCryptBnDwLePkcs1Verify)
KIV_WRAPPED_EXPORT(XeCryptBnQwBeSigFormat, kiv::kernel::xecrypt::XeCryptBnQwBeSigFormat)
KIV_WRAPPED_EXPORT(XeCryptBnQwBeSigCreate, kiv::kernel::xecrypt::XeCryptBnQwBeSigCreate)
KIV_WRAPPED_EXPORT(XeCryptBnQwBeSigVerify, kiv::kernel::xecrypt::XeCryptBnQwBeSigVerify)
