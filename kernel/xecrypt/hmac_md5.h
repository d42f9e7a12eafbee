#pragma once
// HMAC-MD5 on the console's MD5 state (RFC 2104, with keys over 64 bytes cut to 64).
#include "base/types.h"
#include "kernel/xecrypt/md5.h"

namespace kiv::kernel::xecrypt {

struct HmacMd5Context {
  Md5Context inner;
  Md5Context outer;
};

// Each half absorbs its pad block, so both counts read 64 afterwards.
void HmacMd5Init(HmacMd5Context& context, const u8* key, u32 key_length) noexcept;
void HmacMd5Update(HmacMd5Context& context, const u8* data, u32 length) noexcept;
// Writes min(length, 16) MAC bytes; nothing for length 0.
void HmacMd5Final(HmacMd5Context& context, u8* mac, u32 length) noexcept;
// A span with a null pointer or length 0 is skipped.
void HmacMd5Digest(const u8* key, u32 key_length, const u8* data1, u32 length1, const u8* data2, u32 length2,
                   const u8* data3, u32 length3, u8* mac, u32 length) noexcept;

}  // namespace kiv::kernel::xecrypt
