// The C run-time's memory shims through their guest entries: glibc on the same bytes as the oracle
// of the plain forms, the checked forms' steps in order, the refusals of address 0.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "base/thread_stop.h"
#include "kernel/exports/title_shims.h"
#include "title_shims/shim_fixture.h"

namespace kiv::test {
namespace {

using MemoryShims = ShimFixture;

// One generator draw is used per byte, so a changed length shifts every later value of a seeded
// test.
std::vector<u8> RandomBytes(std::mt19937& random, size_t n) {
  std::vector<u8> bytes(n);
  for (auto& b : bytes) b = static_cast<u8>(random());
  return bytes;
}

TEST_F(MemoryShims, CopiesMovesAndFillsAsGlibcDoesAtAnyAlignment) {
  // The fixed seed makes a failing round repeatable. Adding, removing or reordering draws changes
  // all the rounds after it.
  std::mt19937 random(121);
  for (int round = 0; round < 60; ++round) {
    // Lengths run from 0 to 300, so empty operations are covered as well.
    const u32 n = random() % 301;
    const u32 misalign = random() % 16;
    const auto source = RandomBytes(random, n + 32);
    const u32 src = Place(source, random() % 16);
    // The 32 bytes behind the n copied ones are guards: comparing n + 32 bytes exposes a write
    // past the end.
    const u32 dst = Alloc(n + 32, 0xCC, misalign);
    const auto before = Read(dst, n + 32);

    EXPECT_EQ(Call(&kivshim_memcpy, {dst, src, n}), dst);
    auto expected = before;
    std::memcpy(expected.data(), source.data(), n);
    EXPECT_EQ(Read(dst, n + 32), expected);

    // Both overlaps of memmove, against glibc on a host copy of the same bytes.
    const u32 shift = 1 + random() % 16;
    for (bool forward : {true, false}) {
      // The host copy is taken anew for each direction, because the previous move has already
      // changed the guest bytes.
      auto host = Read(dst, n + 32);
      const u32 to = forward ? dst + shift : dst;
      const u32 from = forward ? dst : dst + shift;
      // The length is cut by the shift so that both ranges end inside the buffer. With n = 100 and
      // shift = 5 it is 127, and the range starting at dst + 5 ends exactly at dst + 132.
      const u32 length = n + 32 - shift;
      std::memmove(host.data() + (to - dst), host.data() + (from - dst), length);
      EXPECT_EQ(Call(&kivshim_memmove, {to, from, length}), to);
      EXPECT_EQ(Read(dst, n + 32), host);
    }

    // The value is wider than a byte on purpose; the expected image uses its low byte only.
    const u64 value = random();
    auto filled = Read(dst, n + 32);
    std::memset(filled.data(), static_cast<u8>(value), n);
    for (auto* fill : {&kivshim_memset, &kivshim_XMemSet128, &kivshim_memset_vmx}) {
      EXPECT_EQ(Call(fill, {dst, value, n}), dst);
      EXPECT_EQ(Read(dst, n + 32), filled);
    }

    const u8 wanted = static_cast<u8>(random());
    const void* found = std::memchr(source.data(), wanted, n);
    // The host hit is turned into an offset and added to the guest address, and a miss becomes 0.
    // The search value below has extra high bits, which the shim must ignore as memchr does when
    // it converts to unsigned char.
    const u64 guest_found = found ? src + (static_cast<const u8*>(found) - source.data()) : 0;
    EXPECT_EQ(Call(&kivshim_memchr, {src, 0xABCD00u | wanted, n}), guest_found);
  }
}

TEST_F(MemoryShims, FillsWithTheLowByteOfTheValue) {
  const u32 dst = Alloc(8);
  // 0x1234 is cut to 0x34, the low byte.
  Call(&kivshim_memset, {dst, 0x1234, 8});
  EXPECT_EQ(Read(dst, 8), std::vector<u8>(8, 0x34));
}

TEST_F(MemoryShims, PointerResultsAboveTwoGigabytesStayZeroExtended) {
  ASSERT_TRUE(space_.GetVirtualMembase() != nullptr);
  // The guest's own pointer comes back: translated code may pass any address, the shim only offsets.
  const u32 src = Place({1, 2, 3, 0x7F});
  EXPECT_EQ(Call(&kivshim_memchr, {src, 0x7F, 4}), src + 3u);
  // The address is taken from the low 32 bits of the register. The result is compared in 64 bits,
  // so high bits carried over from the argument would fail the test.
  const u64 high = static_cast<u64>(src) | 0xFFFFFFFF00000000ull;  // upper register half ignored
  EXPECT_EQ(Call(&kivshim_memchr, {high, 0x7F, 4}), src + 3u);
}

TEST_F(MemoryShims, AddressZeroIsRefusedWithNothingTouched) {
  const u32 buf = Alloc(16);
  const auto before = Read(buf, 16);
  EXPECT_EQ(Call(&kivshim_memcpy, {0, buf, 16}), 0u);
  // A refused copy returns 0 even where the destination is valid, so the result is not simply r3
  // passed back.
  EXPECT_EQ(Call(&kivshim_memcpy, {buf, 0, 16}), 0u);
  EXPECT_EQ(Call(&kivshim_memmove, {buf, 0, 16}), 0u);
  EXPECT_EQ(Call(&kivshim_memset, {0, 1, 16}), 0u);
  EXPECT_EQ(Call(&kivshim_memchr, {0, 1, 16}), 0u);
  EXPECT_EQ(Read(buf, 16), before);
}

// One call of a checked copy and its outcome. null_dst and null_src replace the address by 0,
// while the real 16-byte destination is still allocated and inspected. Destination bytes that are
// neither zeroed nor copied must keep their 0xCC.
struct CheckedCopyCase {
  const char* what;
  bool move;
  bool null_dst;
  u32 dst_size;
  bool null_src;
  u32 count;
  u32 result;
  u32 zeroed;  // leading destination bytes set to 0
  u32 copied;  // leading destination bytes copied from the source
};

// The rows fix which check wins. Count 0 succeeds before any address is looked at; then
// destination 0 gives 22, source 0 gives 22, and a size below the count gives 34. On the last two
// memcpy_s clears dst_size bytes, while memmove_s leaves the destination alone.
TEST_F(MemoryShims, CheckedCopiesTakeTheirStepsInOrder) {
  const CheckedCopyCase cases[] = {
      {"count 0 with dst 0", false, true, 8, false, 0, 0, 0, 0},
      {"dst 0", false, true, 8, false, 4, 22, 0, 0},
      {"src 0 zeroes dst size bytes", false, false, 8, true, 4, 22, 8, 0},
      {"too small zeroes dst size bytes", false, false, 4, false, 8, 34, 4, 0},
      {"fits", false, false, 8, false, 8, 0, 0, 8},
      {"move count 0", true, true, 0, true, 0, 0, 0, 0},
      {"move src 0", true, false, 8, true, 4, 22, 0, 0},
      {"move dst 0", true, true, 8, false, 4, 22, 0, 0},
      {"move too small touches nothing", true, false, 4, false, 8, 34, 0, 0},
      {"move fits", true, false, 16, false, 8, 0, 0, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const u32 src = Place({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
    const u32 dst = Alloc(16, 0xCC);
    const u64 result = Call(c.move ? &kivshim_memmove_s : &kivshim_memcpy_s,
                            {c.null_dst ? 0u : dst, c.dst_size, c.null_src ? 0u : src, c.count});
    EXPECT_EQ(result, c.result);
    const auto bytes = Read(dst, 16);
    for (u32 i = 0; i < 16; ++i) {
      // For size 4 and count 8 through memcpy_s, bytes 0 to 3 must be 0 and 4 to 15 still 0xCC.
      // Where the copy fits, byte i holds i + 1, as the source was laid out.
      const u8 want = i < c.zeroed ? 0 : (i < c.copied ? static_cast<u8>(i + 1) : 0xCC);
      EXPECT_EQ(bytes[i], want) << "byte " << i;
    }
  }
}

TEST_F(MemoryShims, APendingStopThrowsBeforeAnyWrite) {
  const u32 dst = Alloc(8, 0xCC);
  // The stop is requested before the call, so the shim must notice it on entry. The untouched 0xCC
  // bytes show that it throws before filling.
  RequestStop();
  context().r3 = 0x1234;
  EXPECT_THROW(Call(&kivshim_memset, {dst, 0, 8}), ThreadStop);
  EXPECT_EQ(Read(dst, 8), std::vector<u8>(8, 0xCC));
}

TEST_F(MemoryShims, AtofReadsTheCNumericFormAndLeavesR3) {
  const char* texts[] = {" 1.5e3xyz", "1,5", "0x1p4", "inf", "-nan", "", "  -0.25", "1e400"};
  // The oracle has a "C" locale object of its own, so it doesn't depend on the locale of the
  // process.
  locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    const u32 str = Str(text);
    // The result comes back in f[1], not r3. The 42.0 is there so that a shim that wrote nothing
    // would be noticed, even for the empty string, whose value is 0.
    context().f[1] = 42.0;
    EXPECT_EQ(Call(&kivshim_atof, {str}), str);  // r3 stays the argument
    const double expected = strtod_l(text, nullptr, c_locale);
    // NaN never equals itself, so it needs its own check. The overflowing "1e400" gives infinity,
    // which compares equal as usual.
    if (std::isnan(expected)) {
      EXPECT_TRUE(std::isnan(context().f[1]));
    } else {
      EXPECT_EQ(context().f[1], expected);
    }
  }
  freelocale(c_locale);
  context().f[1] = 5.0;
  EXPECT_EQ(Call(&kivshim_atof, {0}), 0u);
  EXPECT_EQ(context().f[1], 0.0);
}

TEST_F(MemoryShims, AtofIgnoresTheHostLocale) {
  const char* comma_locales[] = {"de_DE.UTF-8", "fr_FR.UTF-8", "de_DE", "fr_FR"};
  const char* chosen = nullptr;
  for (const char* name : comma_locales) {
    // setlocale returns null for a locale that isn't installed, and a successful call has already
    // switched the process to it.
    if (std::setlocale(LC_NUMERIC, name) != nullptr) {
      chosen = name;
      break;
    }
  }
  if (chosen == nullptr) GTEST_SKIP() << "no comma-decimal locale installed";
  const u32 str = Str("1,5");
  Call(&kivshim_atof, {str});
  // The process-wide locale goes back before the check, so later tests don't inherit it. In the
  // "C" locale the comma ends the number and "1,5" reads as 1.0; a comma-decimal locale would make
  // it 1.5.
  std::setlocale(LC_NUMERIC, "C");
  EXPECT_EQ(context().f[1], 1.0);
}

TEST_F(MemoryShims, Atan2IsGlibcsBitForBitInEveryQuadrantAndAtTheSpecialValues) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double values[] = {0.0, -0.0, 1.0, -1.0, 0.5, -3.25, 1e300, -1e-300, inf, -inf, nan};
  for (double y : values) {
    for (double x : values) {
      context().f[1] = y;
      context().f[2] = x;
      context().r3 = 0xDEADBEEF;
      Call(&kivshim_atan2, {0xDEADBEEF});
      const double expected = std::atan2(y, x);
      // Comparing bytes tells -0.0 from 0.0 and lets equal NaN patterns match, neither of which ==
      // would do. The second operand and r3 must survive the call.
      EXPECT_EQ(std::memcmp(&context().f[1], &expected, sizeof expected), 0) << y << ", " << x;
      EXPECT_EQ(std::memcmp(&context().f[2], &x, sizeof x), 0);
      EXPECT_EQ(context().r3, 0xDEADBEEFu);
    }
  }
}

}  // namespace
}  // namespace kiv::test
