// The Latin-1 conversions and character exports against glibc: iconv between "LATIN1" and
// "UTF-16BE" over every 16-bit unit, and towupper/towlower in C.UTF-8 over every byte.
#include <gtest/gtest.h>
#include <iconv.h>

#include <clocale>
#include <cwctype>
#include <vector>

#include "base/endian.h"
#include "support/guest_arena_fixture.h"

KIV_DECLARE_IMP(RtlMultiByteToUnicodeN);
KIV_DECLARE_IMP(RtlUnicodeToMultiByteN);
KIV_DECLARE_IMP(RtlUpperChar);
KIV_DECLARE_IMP(RtlLowerChar);

namespace kiv::test {
namespace {

using Latin1Oracle = GuestArenaFixture;

// iconv of one unit or byte; any unit it refuses counts as '?'.
std::vector<u8> Iconv(const char* to, const char* from, std::vector<u8> in) {
  iconv_t cd = iconv_open(to, from);
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
  std::vector<u8> out(8);
  char* src = reinterpret_cast<char*>(in.data());
  char* dst = reinterpret_cast<char*>(out.data());
  size_t src_left = in.size(), dst_left = out.size();
  const size_t r = iconv(cd, &src, &src_left, &dst, &dst_left);
  iconv_close(cd);
  if (r == static_cast<size_t>(-1)) return {};
  out.resize(out.size() - dst_left);
  return out;
}

TEST_F(Latin1Oracle, NarrowingEveryUnitMatchesIconv) {
  const u32 text = Alloc(0x20000, 0), out = Alloc(0x10000, 0xEE), count = Alloc(4);
  for (u32 u = 0; u < 0x10000; ++u) StoreBE<u16>(Host(text + 2 * u), static_cast<u16>(u));
  ASSERT_EQ(Call(KIV_EXPORT_ENTRY(RtlUnicodeToMultiByteN), {out, 0x10000, count, text, 0x20000}), 0u);
  ASSERT_EQ(Load32(count), 0x10000u);
  for (u32 u = 0; u < 0x10000; ++u) {
    std::vector<u8> expected = Iconv("LATIN1", "UTF-16BE", {static_cast<u8>(u >> 8), static_cast<u8>(u)});
    if (expected.size() != 1) expected = {'?'};
    ASSERT_EQ(Host(out)[u], expected[0]) << std::hex << u;
  }
}

TEST_F(Latin1Oracle, WideningEveryByteMatchesIconv) {
  const u32 text = Alloc(256), out = Alloc(512, 0xEE);
  for (u32 b = 0; b < 256; ++b) Host(text)[b] = static_cast<u8>(b);
  ASSERT_EQ(Call(KIV_EXPORT_ENTRY(RtlMultiByteToUnicodeN), {out, 512, 0, text, 256}), 0u);
  for (u32 b = 0; b < 256; ++b) {
    const std::vector<u8> expected = Iconv("UTF-16BE", "LATIN1", {static_cast<u8>(b)});
    ASSERT_EQ(expected.size(), 2u);
    ASSERT_EQ(LoadBE<u16>(Host(out + 2 * b)), (expected[0] << 8) | expected[1]) << b;
  }
}

TEST_F(Latin1Oracle, CaseMappingMatchesTheCLibraryNarrowedToLatin1) {
  ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
  for (u32 c = 0; c < 256; ++c) {
    const wint_t upper = std::towupper(c), lower = std::towlower(c);
    // The micro sign's capital (U+039C) lies outside Latin-1, and the export keeps it.
    const u32 expected_upper = c == 0xB5 ? 0xB5 : (upper < 256 ? upper : '?');
    const u32 expected_lower = lower < 256 ? lower : '?';
    EXPECT_EQ(Call(KIV_EXPORT_ENTRY(RtlUpperChar), {c}), expected_upper) << std::hex << c;
    EXPECT_EQ(Call(KIV_EXPORT_ENTRY(RtlLowerChar), {c}), expected_lower) << std::hex << c;
    // Only the low 8 bits of r3 are the character.
    EXPECT_EQ(Call(KIV_EXPORT_ENTRY(RtlUpperChar), {0xABCD00 | c}), expected_upper);
  }
  std::setlocale(LC_CTYPE, "C");
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(RtlUpperChar), {0xFF}), 0x3Fu);
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(RtlUpperChar), {0xF7}), 0xF7u);
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(RtlLowerChar), {0xD7}), 0xD7u);
}

}  // namespace
}  // namespace kiv::test
