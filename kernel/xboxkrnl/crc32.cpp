#include "kernel/xboxkrnl/crc32.h"

#include <immintrin.h>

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

// The CRC register (not inverted) over the bytes, a byte table step at a time for eight bytes.
u32 SliceBy8(u32 c, const u8* data, size_t length) noexcept {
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
  return c;
}

[[gnu::target("pclmul,sse4.1"), gnu::always_inline]] inline __m128i Load(const u8* p) noexcept {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
// One lane times x^(n+32) and x^(n-32) mod P (the two halves of k), added to the next 16 bytes.
[[gnu::target("pclmul,sse4.1"), gnu::always_inline]] inline __m128i Fold(__m128i x, __m128i k, __m128i next) noexcept {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

// The CRC register over length bytes (at least 64, a multiple of 16) by carry-less multiplication:
// four 128-bit lanes fold 64 bytes a step (by x^(512+-32) mod P), then fold into one lane, reduce to
// 64 and 32 bits, and a bit-reflected Barrett reduction gives the register the byte steps would.
[[gnu::target("pclmul,sse4.1")]] u32 FoldWithCarrylessMultiply(u32 c, const u8* data, size_t length) noexcept {
  const __m128i k1k2 = _mm_set_epi64x(0x00000001C6E41596, 0x0000000154442BD4);
  const __m128i k3k4 = _mm_set_epi64x(0x00000000CCAA009E, 0x00000001751997D0);
  const __m128i k5 = _mm_set_epi64x(0, 0x0000000163CD6124);
  const __m128i poly = _mm_set_epi64x(0x00000001F7011641, 0x00000001DB710641);
  const __m128i mask32 = _mm_set_epi32(0, 0, 0, -1);
  __m128i x1 = _mm_xor_si128(Load(data), _mm_cvtsi32_si128(static_cast<int>(c)));
  __m128i x2 = Load(data + 16), x3 = Load(data + 32), x4 = Load(data + 48);
  data += 64;
  length -= 64;
  for (; length >= 64; data += 64, length -= 64) {
    x1 = Fold(x1, k1k2, Load(data));
    x2 = Fold(x2, k1k2, Load(data + 16));
    x3 = Fold(x3, k1k2, Load(data + 32));
    x4 = Fold(x4, k1k2, Load(data + 48));
  }
  x1 = Fold(x1, k3k4, x2);
  x1 = Fold(x1, k3k4, x3);
  x1 = Fold(x1, k3k4, x4);
  for (; length >= 16; data += 16, length -= 16) x1 = Fold(x1, k3k4, Load(data));
  // 128 to 64 bits, then 64 to 32, then the Barrett reduction.
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(k3k4, x1, 0x01));
  const __m128i high = _mm_srli_si128(x1, 4);
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, mask32), k5, 0x00), high);
  const __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x1, mask32), poly, 0x10);
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(t, mask32), poly, 0x00), x1);
  return static_cast<u32>(_mm_extract_epi32(x1, 1));
}

const bool kHasCarrylessMultiply = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");

}  // namespace

u32 Crc32(u32 start, const u8* data, size_t length) noexcept {
  u32 c = ~start;
  if (length >= 64 && kHasCarrylessMultiply) {
    const size_t folded = length & ~size_t{15};
    c = FoldWithCarrylessMultiply(c, data, folded);
    data += folded;
    length -= folded;
  }
  return ~SliceBy8(c, data, length);
}

}  // namespace kiv::kernel::xboxkrnl
