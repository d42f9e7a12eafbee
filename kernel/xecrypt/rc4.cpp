#include "kernel/xecrypt/rc4.h"

#include <utility>

namespace kiv::kernel::xecrypt {

void Rc4Init(Rc4Context& context, const u8* key, u32 key_length) noexcept {
  if (key_length == 0) return;
  for (u32 n = 0; n < 256; ++n) context.s[n] = static_cast<u8>(n);
  u8 j = 0;
  u32 k = 0;
  for (u32 n = 0; n < 256; ++n) {
    j = static_cast<u8>(j + context.s[n] + key[k]);
    if (++k == key_length) k = 0;
    std::swap(context.s[n], context.s[j]);
  }
  context.i = 0;
  context.j = 0;
}

void Rc4Apply(Rc4Context& context, u8* data, u32 length) noexcept {
  u8* s = context.s;
  u8 i = context.i, j = context.j;
  for (u32 n = 0; n < length; ++n) {
    i = static_cast<u8>(i + 1);
    const u8 si = s[i];
    j = static_cast<u8>(j + si);
    const u8 sj = s[j];
    s[i] = sj;
    s[j] = si;
    data[n] ^= s[static_cast<u8>(si + sj)];
  }
  context.i = i;
  context.j = j;
}

void Rc4Crypt(const u8* key, u32 key_length, u8* data, u32 length) noexcept {
  if (key_length == 0) return;
  Rc4Context context;
  Rc4Init(context, key, key_length);
  Rc4Apply(context, data, length);
}

}  // namespace kiv::kernel::xecrypt
