/*
 * Binds the shared HMAC construction to the SHA-1 primitives and adds a verify that recomputes the
 * MAC in one shot and compares a prefix of it.
 */
#include "kernel/xecrypt/hmac_sha1.h"

#include <cstring>

#include "kernel/xecrypt/hmac_construction.h"

namespace kiv::kernel::xecrypt {
namespace {

using Construction = HmacConstruction<HmacSha1Context, Sha1Init, Sha1Update, Sha1Final, kSha1DigestSize>;

}  // namespace

void HmacSha1Init(HmacSha1Context& context, const u8* key, u32 key_length) noexcept {
  Construction::Key(context, key, key_length);
}

void HmacSha1Update(HmacSha1Context& context, const u8* data, u32 length) noexcept {
  Sha1Update(context.inner, data, length);
}

// The outer half has absorbed the inner digest afterwards, so another message needs a fresh Init.
void HmacSha1Final(HmacSha1Context& context, u8* mac, u32 length) noexcept { Construction::Finish(context, mac, length); }

void HmacSha1Digest(const u8* key, u32 key_length, const u8* data1, u32 length1, const u8* data2, u32 length2,
                    const u8* data3, u32 length3, u8* mac, u32 length) noexcept {
  Construction::Digest(key, key_length, data1, length1, data2, length2, data3, length3, mac, length);
}

bool HmacSha1Verify(const u8* key, u32 key_length, const u8* data1, u32 length1, const u8* data2, u32 length2,
                    const u8* data3, u32 length3, const u8* expected, u32 expected_length) noexcept {
  // Must come before the memcmp, which would otherwise read past the end of `mac`.
  if (expected_length > kSha1DigestSize) return false;
  if (expected_length == 0) return true;
  u8 mac[kSha1DigestSize];
  // The MAC is computed in full whatever the prefix length; with expected_length 4, the memcmp
  // looks at its first 4 bytes.
  HmacSha1Digest(key, key_length, data1, length1, data2, length2, data3, length3, mac, kSha1DigestSize);
  return std::memcmp(mac, expected, expected_length) == 0;
}

}  // namespace kiv::kernel::xecrypt
