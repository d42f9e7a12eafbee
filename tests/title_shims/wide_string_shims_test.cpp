// The wide string shims through their guest entries: big-endian units at odd and even addresses,
// order by the units' values against glibc's wcs* on wchar_t copies of those values, equality and
// copies on the stored units, the checked copy's steps.
#include <gtest/gtest.h>

#include <cwchar>
#include <random>
#include <string>

#include "kernel/exports/title_shims.h"
#include "title_shims/shim_fixture.h"

namespace kiv::test {
namespace {

using WideStringShims = ShimFixture;

s32 Signed(u64 r3) { return static_cast<s32>(r3); }
int Sign(int v) { return (v > 0) - (v < 0); }

std::u16string RandomUnits(std::mt19937& random, size_t n) {
  // Units whose two bytes order differently from their values, and both signs of a wchar_t difference.
  const char16_t alphabet[] = {0x0041, 0x0100, 0x4100, 0x00FF, 0xFF00, 0x8000, 0x0001, 0xFFFF};
  std::u16string units;
  for (size_t i = 0; i < n; ++i) units.push_back(alphabet[random() % 8]);
  return units;
}

// Each 16-bit unit widens to one wchar_t. On Linux that type has 32 bits, so 0xFFFF becomes 65535
// and not a negative number, and glibc orders the copies by unsigned unit value.
std::wstring Values(const std::u16string& units) { return std::wstring(units.begin(), units.end()); }

TEST_F(WideStringShims, OrderAndSearchMatchGlibcOnTheUnitValues) {
  std::mt19937 random(8122);
  for (int round = 0; round < 80; ++round) {
    const std::u16string a = RandomUnits(random, random() % 120);
    // A random prefix of a plus at most two more units gives equal strings, pure prefixes and late
    // differences; two independent strings would mostly part at the first units. The + 1 lets the
    // prefix be all of a and keeps the modulus above zero when a is empty.
    const std::u16string b = a.substr(0, random() % (a.size() + 1)) + RandomUnits(random, random() % 3);
    const u32 ga = Wide(a, random() % 16);
    const u32 gb = Wide(b, random() % 16);
    const std::wstring wa = Values(a);
    const std::wstring wb = Values(b);

    EXPECT_EQ(Call(&kivshim_wcslen, {ga}), a.size());
    // The standard fixes only the sign of wcscmp, so glibc's result is normalised. The shim's
    // result on the next line is not, which holds it to exactly -1, 0 or 1.
    const int order = Sign(std::wcscmp(wa.c_str(), wb.c_str()));
    EXPECT_EQ(Signed(Call(&kivshim_wcscmp, {ga, gb})), order);
    EXPECT_EQ(Signed(Call(&kivshim_wcscoll, {ga, gb})), order);
    // The longest b has 121 units, so a bound of up to 129 also runs past both terminators, and 0
    // compares nothing.
    const u32 n = random() % 130;
    EXPECT_EQ(Sign(Signed(Call(&kivshim_wcsncmp, {ga, gb, n}))), Sign(std::wcsncmp(wa.c_str(), wb.c_str(), n)));

    // One search in four looks for the terminator. The others carry 0xABCD in the upper half,
    // which the shim has to drop: 0xABCD0041 must find the unit 0x0041.
    const u32 c = random() % 4 == 0 ? 0u : (0xABCD0000u | RandomUnits(random, 1)[0]);
    const wchar_t* first = std::wcschr(wa.c_str(), static_cast<wchar_t>(c & 0xFFFF));
    const wchar_t* last = std::wcsrchr(wa.c_str(), static_cast<wchar_t>(c & 0xFFFF));
    // Pointer differences count wchar_t elements while guest units take two bytes, so a hit at
    // index 3 is expected at ga + 6.
    EXPECT_EQ(Call(&kivshim_wcschr, {ga, c}), first ? ga + 2 * (first - wa.c_str()) : 0u);
    EXPECT_EQ(Call(&kivshim_wcsrchr, {ga, c}), last ? ga + 2 * (last - wa.c_str()) : 0u);

    const std::u16string needle = a.substr(random() % (a.size() + 1), random() % 3);
    const wchar_t* hit = std::wcsstr(wa.c_str(), Values(needle).c_str());
    u64 expected_hit = hit ? ga + 2 * (hit - wa.c_str()) : 0u;
    if (needle.empty()) expected_hit = ga;
    else if (a.empty()) expected_hit = 0;
    EXPECT_EQ(Call(&kivshim_wcsstr, {ga, Wide(needle, random() % 2)}), expected_hit);

    const u32 dst = Alloc(2 * (n + 8), 0xCC, random() % 16);
    std::wstring expected(n + 4, L'\x0CCC');
    // wcsncpy fills with zeros up to n when the source is shorter and writes no terminator when it
    // has n units or more. The loop below checks both, and unit n must keep its fill.
    std::wcsncpy(expected.data(), wa.c_str(), n);
    EXPECT_EQ(Call(&kivshim_wcsncpy, {dst, ga, n}), dst);
    for (u32 i = 0; i < n; ++i) ASSERT_EQ(Unit(dst, i), static_cast<u16>(expected[i])) << i;
    EXPECT_EQ(Unit(dst, n), 0xCCCCu);

    const u32 copy = Alloc(2 * (static_cast<u32>(a.size()) + 2), 0xCC, 1);
    EXPECT_EQ(Call(&kivshim_wcscpy, {copy, ga}), copy);
    // This compares stored bytes, terminator included, so a copy that swapped the units' byte
    // order would fail.
    EXPECT_EQ(Read(copy, 2 * static_cast<u32>(a.size() + 1)), Read(ga, 2 * static_cast<u32>(a.size() + 1)));
  }
}

TEST_F(WideStringShims, ValuesDecideOrderNotStoredBytes) {
  // In guest memory these are the bytes 00 41 and 01 00. Read in little-endian order they would be
  // 0x4100 and 0x0001, and the comparison would turn round.
  const u32 a = Wide(u"\x0041");
  const u32 b = Wide(u"\x0100");
  EXPECT_EQ(Call(&kivshim_wcscmp, {a, b}), 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(Signed(Call(&kivshim_wcsncmp, {a, b, 1})), -191);
  // The difference is 0x41 - 0x100 = 65 - 256 = -191, and r3 must hold it sign-extended to 64
  // bits.
  EXPECT_EQ(Call(&kivshim_wcsncmp, {a, b, 1}), static_cast<u64>(s64{-191}));
  EXPECT_EQ(Call(&kivshim_wcsncmp, {a, b, 0}), 0u);
  const u32 s = Wide(u"xA");
  EXPECT_EQ(Call(&kivshim_wcschr, {s, 0x0041}), s + 2u);
  EXPECT_EQ(Call(&kivshim_wcschr, {s, 0}), s + 4u);
  EXPECT_EQ(Call(&kivshim_wcsrchr, {s, 0}), s + 4u);
  EXPECT_EQ(Call(&kivshim_wcsstr, {s, Wide(u"")}), s);
  EXPECT_EQ(Call(&kivshim_wcsstr, {Wide(u""), Wide(u"A")}), 0u);
}

TEST_F(WideStringShims, AddressZeroIsRefused) {
  const u32 s = Wide(u"ab");
  for (auto* compare : {&kivshim_wcscmp, &kivshim_wcsncmp, &kivshim_wcscoll}) {
    // A zero address on either side gives the same positive value, so the result does not tell
    // which string was missing.
    EXPECT_EQ(Call(compare, {s, 0, 2}), 0x7FFFFFFFu);
    EXPECT_EQ(Call(compare, {0, s, 2}), 0x7FFFFFFFu);
  }
  for (auto* other : {&kivshim_wcslen, &kivshim_wcschr, &kivshim_wcsrchr}) EXPECT_EQ(Call(other, {0, 0x61}), 0u);
  EXPECT_EQ(Call(&kivshim_wcscpy, {s, 0}), 0u);
  EXPECT_EQ(Call(&kivshim_wcsncpy, {0, s, 2}), 0u);
  EXPECT_EQ(Call(&kivshim_wcsstr, {0, s}), 0u);
}

struct CheckedWideCase {
  const char* what;
  bool null_dst;
  u32 dst_size;
  bool null_src;
  std::u16string src;
  u32 count;
  u32 result;
  std::u16string dst;  // the destination's units afterwards (0xCCCC untouched)
};

TEST_F(WideStringShims, CheckedCopyTakesItsStepsInOrder) {
  constexpr char16_t U = 0xCCCC;
  // The 0xCCCC units show how far each call got. With everything zero the call succeeds before the
  // destination is checked, and count 0 stores a terminator. A missing source clears the first
  // unit and returns 22. With count 8 in 8 units all eight are copied before the first is cleared,
  // so b to h remain.
  const CheckedWideCase cases[] = {
      {"all zero", true, 0, false, u"ab", 0, 0, {U, U, U, U, U, U, U, U}},
      {"dst 0", true, 8, false, u"ab", 2, 22, {U, U, U, U, U, U, U, U}},
      {"dst size 0", false, 0, false, u"ab", 2, 22, {U, U, U, U, U, U, U, U}},
      {"count 0", false, 8, false, u"ab", 0, 0, {0, U, U, U, U, U, U, U}},
      {"src 0", false, 8, true, u"", 2, 22, {0, U, U, U, U, U, U, U}},
      {"truncate, fits", false, 8, false, u"abc", 0xFFFFFFFF, 0, {'a', 'b', 'c', 0, U, U, U, U}},
      {"truncate, too long", false, 8, false, u"abcdefghij", 0xFFFFFFFF, 80, {'a', 'b', 'c', 'd', 'e', 'f', 'g', 0}},
      {"count below size", false, 8, false, u"abcdefghij", 3, 0, {'a', 'b', 'c', 0, U, U, U, U}},
      {"count at size", false, 8, false, u"abcdefghij", 8, 34, {0, 'b', 'c', 'd', 'e', 'f', 'g', 'h'}},
      {"source ends first", false, 8, false, u"ab", 6, 0, {'a', 'b', 0, U, U, U, U, U}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const u32 dst = Alloc(16, 0xCC, 1);
    const u32 src = c.null_src ? 0 : Wide(c.src, 3);
    // When address 0 is passed the real buffer still exists, and the loop below shows that it kept
    // its fill.
    EXPECT_EQ(Call(&kivshim_wcsncpy_s, {c.null_dst ? 0u : dst, c.dst_size, src, c.count}), c.result);
    for (u32 i = 0; i < 8; ++i) EXPECT_EQ(Unit(dst, i), static_cast<u16>(c.dst[i])) << "unit " << i;
  }
}

}  // namespace
}  // namespace kiv::test
