#include "kernel/xecrypt/rc4.h"

#include <bit>
#include <cstring>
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

namespace {

// The keystream over a permutation held in S's element type: bytes for short runs, words for long
// ones (word loads and stores avoid the byte-merge stalls of the swap chain).
template <typename Element>
[[gnu::always_inline]] inline void Apply(Element* s, u8& i_io, u8& j_io, u8* data, u32 length) noexcept {
  u8 i = i_io, j = j_io;
  u32 n = 0;
  auto next = [&]() -> u64 {
    i = static_cast<u8>(i + 1);
    const Element si = s[i];
    j = static_cast<u8>(j + si);
    const Element sj = s[j];
    s[i] = sj;
    s[j] = si;
    return static_cast<u8>(s[static_cast<u8>(si + sj)]);
  };
  if constexpr (std::endian::native == std::endian::little) {
    // Eight keystream bytes at a time, XORed as one word.
    for (; n + 8 <= length; n += 8) {
      u64 stream = 0;
      for (int k = 0; k < 8; ++k) stream |= next() << (8 * k);
      u64 word;
      std::memcpy(&word, data + n, 8);
      word ^= stream;
      std::memcpy(data + n, &word, 8);
    }
  }
  for (; n < length; ++n) data[n] ^= static_cast<u8>(next());
  i_io = i;
  j_io = j;
}

}  // namespace

void Rc4Apply(Rc4Context& context, u8* data, u32 length) noexcept {
  if (length < 512) {
    Apply(context.s, context.i, context.j, data, length);
    return;
  }
  u32 wide[256];
  for (int n = 0; n < 256; ++n) wide[n] = context.s[n];
  Apply(wide, context.i, context.j, data, length);
  for (int n = 0; n < 256; ++n) context.s[n] = static_cast<u8>(wide[n]);
}

void Rc4Crypt(const u8* key, u32 key_length, u8* data, u32 length) noexcept {
  if (key_length == 0) return;
  Rc4Context context;
  Rc4Init(context, key, key_length);
  Rc4Apply(context, data, length);
}

}  // namespace kiv::kernel::xecrypt
