#pragma once
// The HMAC construction (RFC 2104) over one of the console's hashes, with its one departure: the key
// block is the first min(length, 64) key bytes, zero-padded; a longer key is cut, not hashed first.
#include <cstring>

#include "base/types.h"

namespace kiv::kernel::xecrypt {

inline constexpr u32 kHmacBlockSize = 64;

// Context has `inner` and `outer` hash contexts; the hash primitives and digest size are parameters.
template <typename Context, auto Init, auto Update, auto Final, u32 kDigestSize>
struct HmacConstruction {
  // Each half absorbs its pad block (key ^ 0x36 inner, key ^ 0x5C outer).
  static void Key(Context& context, const u8* key, u32 key_length) noexcept {
    u8 block[kHmacBlockSize] = {};
    const u32 used = key_length < kHmacBlockSize ? key_length : kHmacBlockSize;
    if (key && used) std::memcpy(block, key, used);
    u8 inner[kHmacBlockSize], outer[kHmacBlockSize];
    for (u32 i = 0; i < kHmacBlockSize; ++i) {
      inner[i] = block[i] ^ 0x36;
      outer[i] = block[i] ^ 0x5C;
    }
    Init(context.inner);
    Init(context.outer);
    Update(context.inner, inner, kHmacBlockSize);
    Update(context.outer, outer, kHmacBlockSize);
  }

  // The inner digest goes into the outer half, whose Final writes the MAC bytes.
  static void Finish(Context& context, u8* mac, u32 length) noexcept {
    u8 inner_digest[kDigestSize];
    Final(context.inner, inner_digest, kDigestSize);
    Update(context.outer, inner_digest, kDigestSize);
    Final(context.outer, mac, length);
  }

  // Key, each span whose pointer is not null and whose length is not 0, Finish.
  static void Digest(const u8* key, u32 key_length, const u8* data1, u32 length1, const u8* data2, u32 length2,
                     const u8* data3, u32 length3, u8* mac, u32 length) noexcept {
    Context context;
    Key(context, key, key_length);
    if (data1 && length1) Update(context.inner, data1, length1);
    if (data2 && length2) Update(context.inner, data2, length2);
    if (data3 && length3) Update(context.inner, data3, length3);
    Finish(context, mac, length);
  }
};

}  // namespace kiv::kernel::xecrypt
