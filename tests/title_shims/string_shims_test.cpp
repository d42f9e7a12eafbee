// The narrow string shims through their guest entries: glibc and the "C" locale on the same bytes as
// oracles, the checked copy's steps, sign-extended comparisons, the refusals of address 0.
#include <gtest/gtest.h>
#include <locale.h>
#include <strings.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "kernel/exports/title_shims.h"
#include "title_shims/shim_fixture.h"

namespace kiv::test {
namespace {

using StringShims = ShimFixture;

// Takes the low 32 bits of the result register as a signed number, the way a guest caller reads an
// int.
s32 Signed(u64 r3) { return static_cast<s32>(r3); }
// The C library promises only the sign of a comparison, so both sides are reduced to -1, 0 or 1
// before they are compared.
int Sign(int v) { return (v > 0) - (v < 0); }
// True when the upper half of the register repeats bit 31. For -1 all 64 bits must be set;
// 0x00000000FFFFFFFF fails.
bool SignExtended(u64 r3) { return r3 == static_cast<u64>(static_cast<s64>(static_cast<s32>(r3))); }

// The first difference of the two strings with A to Z folded to lower case and every other byte as it is.
int FoldedDifference(const std::string& a, const std::string& b) {
  auto fold = [](char c) -> int {
    // Without the unsigned step, bytes of 0x80 and above would be negative wherever char is
    // signed, and the order would turn round.
    const auto u = static_cast<unsigned char>(c);
    return u >= 'A' && u <= 'Z' ? u + 32 : u;
  };
  size_t i = 0;
  while (fold(a.c_str()[i]) == fold(b.c_str()[i]) && a.c_str()[i] != 0) ++i;
  // The loop stops at the first differing pair or at a common end, so equal strings give 0. "a"
  // against "" gives 0x61, the letter minus the terminator.
  return fold(a.c_str()[i]) - fold(b.c_str()[i]);
}

std::string RandomText(std::mt19937& random, size_t n, const char* alphabet) {
  std::string text;
  // The alphabet is measured with strlen, so it can't contribute a zero byte, and the text has no
  // early end.
  const size_t k = std::strlen(alphabet);
  for (size_t i = 0; i < n; ++i) text.push_back(alphabet[random() % k]);
  return text;
}

TEST_F(StringShims, CompareSearchAndCopyAsGlibcOnTheSameBytes) {
  std::mt19937 random(8121);
  // The ten bytes are chosen for folding. '_' lies between 'Z' and 'a', so folding to upper case
  // instead of lower would reverse its order against letters, and the last three must not fold at
  // all. The % 10 further down depends on this count.
  const char* alphabet = "aAbBzZ_\x80\xC3\xFF";
  locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  for (int round = 0; round < 80; ++round) {
    const std::string a = RandomText(random, random() % 301, alphabet);
    // The second string is a prefix of the first plus up to 3 random bytes, so the strings differ
    // late or not at all. Independent strings would nearly always differ at once.
    std::string b = a.substr(0, random() % (a.size() + 1)) + RandomText(random, random() % 4, alphabet);
    const u32 ga = Str(a, random() % 16);
    const u32 gb = Str(b, random() % 16);
    // The limit reaches 319 while the first string has at most 300 bytes, so it can lie beyond the
    // terminator.
    const u32 n = random() % 320;

    const u64 cmp = Call(&kivshim_strncmp, {ga, gb, n});
    EXPECT_TRUE(SignExtended(cmp));
    EXPECT_EQ(Sign(Signed(cmp)), Sign(std::strncmp(a.c_str(), b.c_str(), n)));
    // This shim is held to the exact folded difference, the other two comparisons only to its
    // sign.
    EXPECT_EQ(Signed(Call(&kivshim__stricmp, {ga, gb})), FoldedDifference(a, b));
    EXPECT_EQ(Signed(Call(&kivshim__stricmp, {ga, gb})) == 0, strcasecmp_l(a.c_str(), b.c_str(), c_locale) == 0);
    EXPECT_EQ(Sign(Signed(Call(&kivshim_lstrcmpiA, {ga, gb}))), Sign(strcasecmp_l(a.c_str(), b.c_str(), c_locale)));

    // Half the rounds take a byte of the alphabet. The rest use 0x161, which becomes 'a' when
    // converted to a char, or 0, which finds the terminator.
    const u32 c = random() % 2 ? static_cast<unsigned char>(alphabet[random() % 10]) : (random() % 3 ? 0x100u | 'a' : 0u);
    const char* first = std::strchr(a.c_str(), static_cast<char>(c));
    const char* last = std::strrchr(a.c_str(), static_cast<char>(c));
    EXPECT_EQ(Call(&kivshim_strchr, {ga, c}), first ? ga + (first - a.c_str()) : 0u);
    EXPECT_EQ(Call(&kivshim_strrchr, {ga, c}), last ? ga + (last - a.c_str()) : 0u);

    // The needle is cut from the text itself, so it is always found, possibly earlier than where
    // it was cut. It may be empty.
    const std::string needle = a.substr(random() % (a.size() + 1), random() % 4);
    const u32 gn = Str(needle);
    const char* hit = std::strstr(a.c_str(), needle.c_str());
    EXPECT_EQ(Call(&kivshim_strstr, {ga, gn}), hit ? ga + (hit - a.c_str()) : 0u);

    const u32 dst = Alloc(n + 16, 0xCC, random() % 16);
    // strncpy pads with zeros up to n and writes no terminator when the text has n bytes or more.
    // The 16 bytes of 0xCC behind n show any write past the limit.
    std::vector<char> expected(n + 16, static_cast<char>(0xCC));
    std::strncpy(expected.data(), a.c_str(), n);
    EXPECT_EQ(Call(&kivshim_strncpy, {dst, ga, n}), dst);
    EXPECT_EQ(std::memcmp(Host(dst), expected.data(), n + 16), 0);
  }
  freelocale(c_locale);
}

TEST_F(StringShims, ComparisonResultsAreSignExtended) {
  const u32 upper = Str("ABC");
  const u32 lower = Str("abd");
  EXPECT_EQ(Call(&kivshim__stricmp, {upper, lower}), 0xFFFFFFFFFFFFFFFFull);  // 0x63 - 0x64
  EXPECT_EQ(Call(&kivshim__stricmp, {Str("a"), Str("")}), 0x61u);
  EXPECT_LT(static_cast<s64>(Call(&kivshim_strncmp, {Str("abc"), Str("abz"), 3})), 0);
  EXPECT_LT(static_cast<s64>(Call(&kivshim_lstrcmpiA, {Str("ABC"), Str("abd")})), 0);
  // Bytes of 0x80 and above fold to themselves.
  EXPECT_NE(Call(&kivshim__stricmp, {Str("\xC4"), Str("\xE4")}), 0u);
}

TEST_F(StringShims, AddressZeroIsRefused) {
  const u32 s = Str("text");
  for (auto* compare : {&kivshim_strncmp, &kivshim__stricmp, &kivshim_lstrcmpiA}) {
    // A refused comparison gives 0x7FFFFFFF and not 0, so address 0 never looks like an equal
    // string. The shims with two parameters are simply passed one argument more.
    EXPECT_EQ(Call(compare, {0, s, 4}), 0x7FFFFFFFu);
    EXPECT_EQ(Call(compare, {s, 0, 4}), 0x7FFFFFFFu);
  }
  EXPECT_EQ(Call(&kivshim_strchr, {0, 't'}), 0u);
  EXPECT_EQ(Call(&kivshim_strrchr, {0, 't'}), 0u);
  EXPECT_EQ(Call(&kivshim_strstr, {s, 0}), 0u);
  EXPECT_EQ(Call(&kivshim_strncpy, {0, s, 4}), 0u);
  EXPECT_EQ(ReadStr(s), "text");
}

TEST_F(StringShims, StrchrFindsTheTerminatorAndAnEmptyNeedleFindsTheString) {
  const u32 s = Str("hello");
  EXPECT_EQ(Call(&kivshim_strchr, {s, 0}), s + 5u);
  EXPECT_EQ(Call(&kivshim_strrchr, {s, 0}), s + 5u);
  // The low byte of 0x16C is 0x6C, 'l', whose first place in "hello" is index 2.
  EXPECT_EQ(Call(&kivshim_strchr, {s, 0x16C}), s + 2u);  // converted to a char: 'l'
  EXPECT_EQ(Call(&kivshim_strstr, {s, Str("")}), s);
}

// One call of the checked copy and the bytes it must leave. The dst list decides how many bytes
// are compared, and its trailing 0xCC shows where writing has to stop.
struct CopyCase {
  const char* what;
  bool null_dst;
  u32 dst_size;
  bool null_src;
  const char* src;
  u32 result;
  std::vector<u8> dst;  // the first bytes of the destination afterwards (0xCC untouched)
};

// Destination 0 or size 0 gives 22 with nothing written, and source 0 gives 22 after emptying the
// string. A source that is too long gives 34: "abcdef" into 4 bytes leaves 0, b, c, d, so the copy
// runs to the size and the first byte is then cleared. "abc" fits exactly with its terminator.
TEST_F(StringShims, CheckedCopyTakesItsStepsInOrder) {
  const CopyCase cases[] = {
      {"dst 0", true, 4, false, "ab", 22, {0xCC, 0xCC, 0xCC, 0xCC}},
      {"dst size 0", false, 0, false, "ab", 22, {0xCC, 0xCC, 0xCC, 0xCC}},
      {"src 0", false, 4, true, "", 22, {0, 0xCC, 0xCC, 0xCC}},
      {"fits exactly", false, 4, false, "abc", 0, {'a', 'b', 'c', 0, 0xCC}},
      {"too long", false, 4, false, "abcdef", 34, {0, 'b', 'c', 'd', 0xCC}},
      {"empty", false, 4, false, "", 0, {0, 0xCC}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const u32 dst = Alloc(8, 0xCC);
    const u32 src = c.null_src ? 0 : Str(c.src);
    EXPECT_EQ(Call(&kivshim_strcpy_s, {c.null_dst ? 0u : dst, c.dst_size, src}), c.result);
    EXPECT_EQ(Read(dst, static_cast<u32>(c.dst.size())), c.dst);
  }
}

// strtok keeps per-thread state: its suite carries the "threading" label.
using StrtokShims = ShimFixture;

TEST_F(StrtokShims, SplitsInPlaceAndRefusesWhatGlibcWouldFollowIntoNull) {
  // This has to be the thread's first strtok call here, as it relies on no position being saved.
  EXPECT_EQ(Call(&kivshim_strtok, {0, Str(",")}), 0u);  // nothing to continue yet
  const u32 text = Str(",,alpha, beta,,gamma,");
  const u32 delims = Str(", ");
  // Delimiter address 0 is refused without changing the text, so the real split below starts on
  // the whole string.
  EXPECT_EQ(Call(&kivshim_strtok, {text, 0}), 0u);
  // Leading delimiters are skipped, so the first token starts at index 2. Its end is marked by a
  // zero written over the comma at index 7, and "beta" and "gamma" follow at 9 and 15.
  EXPECT_EQ(Call(&kivshim_strtok, {text, delims}), text + 2u);
  EXPECT_EQ(ReadStr(text + 2), "alpha");
  EXPECT_EQ(Call(&kivshim_strtok, {0, delims}), text + 9u);
  EXPECT_EQ(ReadStr(text + 9), "beta");
  EXPECT_EQ(Call(&kivshim_strtok, {0, delims}), text + 15u);
  EXPECT_EQ(ReadStr(text + 15), "gamma");
  EXPECT_EQ(Call(&kivshim_strtok, {0, delims}), 0u);
  // Once the string is used up, further continuations keep returning 0.
  EXPECT_EQ(Call(&kivshim_strtok, {0, delims}), 0u);
}

// Each thread continues its own string: the slot of a thread with a guest thread state is in that
// state, a plain host thread has one of its own.
TEST_F(StrtokShims, ContinuationsBelongToTheirThreads) {
  const u32 mine = Str("a b c");
  const u32 space = Str(" ");
  // This leaves a saved position in the main thread, which the other thread must not disturb.
  EXPECT_EQ(Call(&kivshim_strtok, {mine, space}), mine);
  u8* membase = space_.GetVirtualMembase();
  const u32 theirs = Str("x;y;z");
  const u32 semicolon = Str(";");
  std::vector<u64> seen;
  std::thread other([&] {
    // The thread calls the shim directly with a context of its own: r3 and r4 carry the arguments
    // and r3 the result. The fixture's Call would use the main thread's context.
    ppc::PPCContext ctx{};
    ctx.r3 = theirs;
    ctx.r4 = semicolon;
    kivshim_strtok(ctx, membase);
    seen.push_back(ctx.r3);
    ctx.r3 = 0;
    ctx.r4 = semicolon;
    kivshim_strtok(ctx, membase);
    seen.push_back(ctx.r3);
  });
  // The join must come before seen is read, since the other thread writes it without a lock.
  other.join();
  EXPECT_EQ(seen, (std::vector<u64>{theirs, theirs + 2u}));
  // The first string goes on at "b" and then "c", although the other thread split its own string
  // in between.
  EXPECT_EQ(Call(&kivshim_strtok, {0, space}), mine + 2u);
  EXPECT_EQ(Call(&kivshim_strtok, {0, space}), mine + 4u);
}

TEST_F(StringShims, LstrcmpiFoldsAsTheCLocaleWhateverTheHostSet) {
  const char* locales[] = {"tr_TR.UTF-8", "de_DE.ISO-8859-1", "C.UTF-8"};
  for (const char* name : locales) {
    // A locale that isn't installed is skipped. In Turkish the lower case of 'I' is not 'i', so a
    // fold that followed the locale could tell "TITLE" from "title".
    if (std::setlocale(LC_ALL, name) == nullptr) continue;
    SCOPED_TRACE(name);
    EXPECT_EQ(Call(&kivshim_lstrcmpiA, {Str("TITLE"), Str("title")}), 0u);
    // In ISO-8859-1 these bytes are the two cases of one letter, which a fold by that locale would
    // treat as equal.
    EXPECT_NE(Call(&kivshim_lstrcmpiA, {Str("\xC4"), Str("\xE4")}), 0u);
  }
  // The locale belongs to the whole process, so it is put back for the tests that follow.
  std::setlocale(LC_ALL, "C");
}

}  // namespace
}  // namespace kiv::test
