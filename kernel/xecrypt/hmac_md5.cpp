/*
 * Binds the shared HMAC construction to the MD5 primitives: one context goes through Init, then
 * its Updates, then Final, while Digest runs the whole sequence on a local context.
 */
#include "kernel/xecrypt/hmac_md5.h"

#include "kernel/xecrypt/hmac_construction.h"

namespace kiv::kernel::xecrypt {
namespace {

using Construction = HmacConstruction<HmacMd5Context, Md5Init, Md5Update, Md5Final, kMd5DigestSize>;

}  // namespace

void HmacMd5Init(HmacMd5Context& context, const u8* key, u32 key_length) noexcept {
  Construction::Key(context, key, key_length);
}

void HmacMd5Update(HmacMd5Context& context, const u8* data, u32 length) noexcept {
  // Message bytes enter the inner half alone; the outer half holds just its pad block until Finish
  // feeds it the inner digest.
  Md5Update(context.inner, data, length);
}

void HmacMd5Final(HmacMd5Context& context, u8* mac, u32 length) noexcept { Construction::Finish(context, mac, length); }

void HmacMd5Digest(const u8* key, u32 key_length, const u8* data1, u32 length1, const u8* data2, u32 length2,
                   const u8* data3, u32 length3, u8* mac, u32 length) noexcept {
  Construction::Digest(key, key_length, data1, length1, data2, length2, data3, length3, mac, length);
}

}  // namespace kiv::kernel::xecrypt
