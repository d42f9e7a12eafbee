#include "kernel/xboxkrnl/crc32.h"

#include <array>
#include <cstring>

namespace kiv::kernel::xboxkrnl {
namespace {

constexpr u32 kPolynomial = 0xEDB88320;

// table[0] is the byte-at-a-time table; table[k][b] is the CRC of byte b followed by k zero bytes,
// so eight bytes fold in one step (slicing by 8) with the same result as eight byte steps.
using SliceTables = std::array<std::array<u32, 256>, 8>;

constexpr SliceTables MakeSliceTables() {
  SliceTables t{};
  for (u32 b = 0; b < 256; ++b) {
    u32 c = b;
    for (int bit = 0; bit < 8; ++bit) c = (c >> 1) ^ ((c & 1) ? kPolynomial : 0);
    t[0][b] = c;
  }
  for (size_t k = 1; k < 8; ++k) {
    for (u32 b = 0; b < 256; ++b) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF];
  }
  return t;
}

constexpr SliceTables kTables = MakeSliceTables();

}  // namespace

u32 Crc32(u32 start, const u8* data, size_t length) noexcept {
  u32 c = ~start;
  while (length >= 8) {
    u64 word;
    std::memcpy(&word, data, 8);
    const u32 low = static_cast<u32>(word) ^ c;
    const u32 high = static_cast<u32>(word >> 32);
    c = kTables[7][low & 0xFF] ^ kTables[6][(low >> 8) & 0xFF] ^ kTables[5][(low >> 16) & 0xFF] ^
        kTables[4][low >> 24] ^ kTables[3][high & 0xFF] ^ kTables[2][(high >> 8) & 0xFF] ^
        kTables[1][(high >> 16) & 0xFF] ^ kTables[0][high >> 24];
    data += 8;
    length -= 8;
  }
  while (length-- != 0) c = (c >> 8) ^ kTables[0][(c ^ *data++) & 0xFF];
  return ~c;
}

}  // namespace kiv::kernel::xboxkrnl
