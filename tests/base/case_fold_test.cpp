// Case-insensitive UTF-8 names: equal texts hash alike, folding stops at letters.
#include "base/string/case_fold.h"

#include <gtest/gtest.h>

namespace kiv::string {
namespace {

TEST(CaseFold, EqualityAndHash) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"Event\\Frame", "EVENT\\frame", true},
      {"", "", true},
      {"abc", "abcd", false},
      {"\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\x89", true},           // Été / éTÉ
      {"\xCE\xA3\xCE\xBF\xCF\x86", "\xCF\x83\xCE\x9F\xCE\xA6", true},  // Greek
      {"\xD0\x96\xD0\x81", "\xD0\xB6\xD1\x91", true},             // Cyrillic Ж Ё / ж ё
      {"\xC4\x80\xC5\x81", "\xC4\x81\xC5\x82", true},             // Ā Ł / ā ł
      {"\xEF\xBC\xA1", "\xEF\xBD\x81", true},                     // fullwidth A / a
      {"\xC3\x97", "\xC3\xB7", false},                            // × and ÷ are no pair
      {"[", "{", false},                                          // only letters fold
      {"\xFF", "\xFF", true},                                     // ill-formed bytes as they are
      {"\xFF", "\xDF", false},
      {"\xC3", "\xC3\xA9", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_equal_case(c.a, c.b), c.equal) << c.a << " / " << c.b;
    if (c.equal) {
      EXPECT_EQ(utf8_hash_fnv1a_case(c.a), utf8_hash_fnv1a_case(c.b)) << c.a;
    }
  }
  EXPECT_NE(utf8_hash_fnv1a_case("name1"), utf8_hash_fnv1a_case("name2"));
  EXPECT_EQ(utf8_hash_fnv1a_case(""), 0xCBF29CE484222325ull);  // the FNV-1a offset basis
  EXPECT_EQ(utf8_hash_fnv1a_case("a"), utf8_hash_fnv1a_case("A"));
  EXPECT_EQ(utf8_hash_fnv1a_case("a"), 0xAF63DC4C8601EC8Cull);  // FNV-1a 64 of "a"
}

}  // namespace
}  // namespace kiv::string
