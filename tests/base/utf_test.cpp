// UTF-8 and UTF-16 conversions against glibc's iconv, and the replacement of ill-formed input.
#include <iconv.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/string/latin1.h"
#include "base/string/utf.h"

namespace kiv::string {
namespace {

// iconv as the oracle for well-formed text.
std::string Iconv(const char* to, const char* from, const std::string& in) {
  iconv_t cd = iconv_open(to, from);
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
  // Room for the worst growth used here, so iconv does not stop for lack of space: ASCII to
  // UTF-16LE doubles, and Latin-1 to UTF-8 at most doubles.
  std::string out(in.size() * 4 + 16, '\0');
  char* src = const_cast<char*>(in.data());
  size_t src_left = in.size();
  char* dst = out.data();
  size_t dst_left = out.size();
  EXPECT_NE(iconv(cd, &src, &src_left, &dst, &dst_left), static_cast<size_t>(-1));
  iconv_close(cd);
  // iconv lowers dst_left by what it wrote, so the difference is the length of the result.
  out.resize(out.size() - dst_left);
  return out;
}

// Every scalar value, once each, as UTF-8 made by iconv from UTF-32.
std::string EveryScalarValueAsUTF8() {
  std::string utf32;
  for (char32_t c = 1; c <= 0x10FFFF; ++c) {
    // Surrogates are not scalar values, and iconv would reject the whole text because of them.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    // Copies the value in host byte order, which is UTF-32LE only on a little-endian host.
    utf32.append(reinterpret_cast<const char*>(&c), 4);
  }
  return Iconv("UTF-8", "UTF-32LE", utf32);
}

// Joins byte pairs with the low byte first, whatever the host's order: 3D D8 gives 0xD83D. The
// casts to unsigned char keep bytes from 0x80 up from being sign-extended into the other half.
std::u16string FromLittleEndianBytes(const std::string& bytes) {
  std::u16string out(bytes.size() / 2, u'\0');
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                   static_cast<unsigned char>(bytes[2 * i + 1]) << 8);
  }
  return out;
}

TEST(UTF, EveryScalarValueConvertsAsIconvDoes) {
  const std::string utf8 = EveryScalarValueAsUTF8();
  const std::u16string expected = FromLittleEndianBytes(Iconv("UTF-16LE", "UTF-8", utf8));
  const std::u16string utf16 = UTF8ToUTF16(utf8);
  EXPECT_TRUE(utf16 == expected);
  // The length is computed from the UTF-8 alone and must agree with the real conversion, or a
  // buffer sized by it would not fit.
  EXPECT_EQ(UTF16Length(utf8), expected.size());
  EXPECT_TRUE(UTF16ToUTF8(utf16) == utf8);
}

TEST(UTF, IllFormedUTF8BecomesOneReplacementPerMaximalSubpart) {
  struct Case {
    const char* name;
    std::string utf8;
    std::u16string utf16;
  };
  const Case cases[] = {
      // The example of the Unicode standard (U+FFFD substitution of maximal subparts).
      {"standard example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       u"a\uFFFD\uFFFD\uFFFDb\uFFFDc\uFFFD\uFFFDd"},
      {"overlong", "\xC0\xAF\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80x", u"\uFFFD\uFFFD\uFFFDx"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"cut off at the end", std::string("ok\xE3\x81", 4), u"ok\uFFFD"},
      {"embedded NUL", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(UTF8ToUTF16(c.utf8) == c.utf16) << c.name;
    // Replacements count as units too: the cut-off case gives o, k and one U+FFFD, so 3.
    EXPECT_EQ(UTF16Length(c.utf8), c.utf16.size()) << c.name;
  }
}

TEST(UTF, UnpairedSurrogatesBecomeReplacements) {
  // In order: a high surrogate followed by a letter, a low one with no high before it, a valid
  // pair for U+1F600, and a high one at the end of the text. The pair alone survives, as four
  // bytes.
  const std::u16string text = {u'a', 0xD800, u'b', 0xDC00, 0xD83D, 0xDE00, 0xDBFF};
  EXPECT_EQ(UTF16ToUTF8(text), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xF0\x9F\x98\x80\xEF\xBF\xBD");
}

TEST(UTF, GuestUTF16IsBigEndianAndNeverSplitsAPair) {
  be<u16> guest[4];
  EXPECT_EQ(UTF8ToGuestUTF16("A\xF0\x9F\x98\x80" "B", guest), 4u);  // A, pair, B
  EXPECT_EQ(reinterpret_cast<const u8*>(guest)[0], 0x00);
  EXPECT_EQ(reinterpret_cast<const u8*>(guest)[1], 0x41);
  EXPECT_EQ(guest[1].get(), 0xD83D);
  EXPECT_EQ(guest[2].get(), 0xDE00);
  EXPECT_EQ(GuestUTF16ToUTF8(guest), "A\xF0\x9F\x98\x80" "B");
  EXPECT_EQ(UTF8ToGuestUTF16("A\xF0\x9F\x98\x80", std::span(guest, 2)), 1u);  // the pair does not fit
  EXPECT_EQ(UTF8ToGuestUTF16("", guest), 0u);
}

TEST(Latin1, WidensBytesAndNarrowsWithQuestionMarks) {
  EXPECT_TRUE(WidenLatin1(std::string_view("A\xE9\xFF", 3)) == u"A\u00E9\u00FF");
  // U+00E9 fits in a byte and stays; U+0100 and U+3042 are above 0xFF, so each becomes one
  // question mark.
  EXPECT_EQ(NarrowLatin1(u"A\u00E9\u0100\u3042"), "A\xE9??");
  EXPECT_EQ(Latin1ToUTF8("caf\xE9"), "caf\xC3\xA9");
  std::string all;
  // Byte 0 is left out; the other 255 values are compared with iconv and then sent through
  // widening and narrowing, which must lose nothing.
  for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
  EXPECT_EQ(Latin1ToUTF8(all), Iconv("UTF-8", "ISO-8859-1", all));
  EXPECT_EQ(NarrowLatin1(WidenLatin1(all)), all);
}

}  // namespace
}  // namespace kiv::string
