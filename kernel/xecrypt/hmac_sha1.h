#pragma once
// HMAC-SHA-1 on the console's SHA-1 state (RFC 2104, with keys over 64 bytes cut to 64).
#include "base/types.h"
#include "kernel/xecrypt/sha1.h"

namespace kiv::kernel::xecrypt {

struct HmacSha1Context {
  Sha1Context inner;
  Sha1Context outer;
};

// Each half absorbs its pad block, so both counts read 64 afterwards.
void HmacSha1Init(HmacSha1Context& context, const u8* key, u32 key_length) noexcept;
void HmacSha1Update(HmacSha1Context& context, const u8* data, u32 length) noexcept;
// Writes min(length, 20) MAC bytes.
void HmacSha1Final(HmacSha1Context& context, u8* mac, u32 length) noexcept;
// A span with a null pointer or length 0 is skipped.
void HmacSha1Digest(const u8* key, u32 key_length, const u8* data1, u32 length1, const u8* data2, u32 length2,
                    const u8* data3, u32 length3, u8* mac, u32 length) noexcept;
// True when the first expected_length bytes of the MAC equal `expected`: always for length 0 (nothing
// is read), never for lengths over 20.
bool HmacSha1Verify(const u8* key, u32 key_length, const u8* data1, u32 length1, const u8* data2, u32 length2,
                    const u8* data3, u32 length3, const u8* expected, u32 expected_length) noexcept;

}  // namespace kiv::kernel::xecrypt
