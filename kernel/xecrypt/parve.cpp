/*
 * Mixes an 8-byte block in place through keyed table lookups, once for the single-block call and
 * once per whole block, after an XOR into the running value, for the chained MAC.
 */
#include "kernel/xecrypt/parve.h"

#include <bit>
#include <cstring>

#include "base/endian.h"

namespace kiv::kernel::xecrypt {
namespace {

inline void Transform(const u8* key, const u8* table, u8 (&b)[8]) noexcept {
  for (u32 round = 8; round >= 1; --round) {
    for (u32 j = 0; j < 8; ++j) {
      u8& next = b[(j + 1) & 7];
      // The index wraps to a byte, so it stays inside the 256-entry table; at j = 7 the byte
      // updated is b[0], which feeds the following round.
      next = std::rotl(static_cast<u8>(next + table[static_cast<u8>(b[j] + key[j] + round)]), 1);
    }
  }
}

}  // namespace

void ParveEcbBlock(const u8* key, const u8* table, const u8* input, u8* output) noexcept {
  u8 b[8];
  std::memcpy(b, input, 8);
  Transform(key, table, b);
  std::memcpy(output, b, 8);
}

void ParveCbcMacCompute(const u8* key, const u8* table, const u8* initial, const u8* input, u32 length,
                        u8* output) noexcept {
  u8 v[8];
  std::memcpy(v, initial, 8);
  for (size_t offset = 0; offset + 8 <= length; offset += 8) {
    for (int i = 0; i < 8; ++i) v[i] ^= input[offset + i];
    Transform(key, table, v);
  }
  std::memcpy(output, v, 8);
}

}  // namespace kiv::kernel::xecrypt
