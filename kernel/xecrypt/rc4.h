#pragma once
// RC4 (ARCFOUR): the key schedule and the keystream, on the same 258 bytes a guest record holds.
#include "base/types.h"

namespace kiv::kernel::xecrypt {

struct Rc4Context {
  u8 s[256];
  u8 i;
  u8 j;
};
static_assert(sizeof(Rc4Context) == 258);

// Key bytes are taken cyclically (a key over 256 bytes contributes its first 256). A key of length
// 0 has no schedule: the context is left as it was and the callers do nothing with it.
void Rc4Init(Rc4Context& context, const u8* key, u32 key_length) noexcept;
// XORs `length` keystream bytes into `data`, continuing the context's stream.
void Rc4Apply(Rc4Context& context, u8* data, u32 length) noexcept;
// Rc4Init and Rc4Apply on a context of its own; nothing for a key of length 0.
void Rc4Crypt(const u8* key, u32 key_length, u8* data, u32 length) noexcept;

}  // namespace kiv::kernel::xecrypt
