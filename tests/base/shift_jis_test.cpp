// Shift-JIS (code page 932) to UTF-8: known sequences, the iconv program as oracle, bad bytes.
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/string/shift_jis.h"

namespace kiv::string {
namespace {

TEST(ShiftJIS, KnownSequences) {
  struct Case {
    const char* name;
    std::string sjis, utf8;
  };
  const Case cases[] = {
      {"hiragana a", "\x82\xA0", "\xE3\x81\x82"},
      {"ASCII and backslash stay", "C:\\x~", "C:\\x~"},  // code page 932, not JIS X 0201 (no yen sign)
      {"half-width katakana", "\xB1\xDF", "\xEF\xBD\xB1\xEF\xBE\x9F"},
      {"kanji", "\x93\xFA\x96\x7B", "\xE6\x97\xA5\xE6\x9C\xAC"},  // 日本
      {"NEC special character", "\x87\x40", "\xE2\x91\xA0"},     // circled 1
      {"empty", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ShiftJISToUTF8(c.sjis), c.utf8) << c.name;
}

TEST(ShiftJIS, BadBytesBecomeReplacementsAndConversionGoesOn) {
  EXPECT_EQ(ShiftJISToUTF8("a\x80" "b"), "a\xEF\xBF\xBD" "b");  // 0x80 starts nothing
  EXPECT_EQ(ShiftJISToUTF8("\x82" "A"), "\xEF\xBF\xBD" "A");      // an unassigned pair: the trail is read again
  EXPECT_EQ(ShiftJISToUTF8("x\x82"), "x\xEF\xBF\xBD");            // cut off at the end
}

// The system's iconv program encodes Japanese text; converting it back gives the original.
TEST(ShiftJIS, RoundTripThroughTheIconvProgram) {
  std::string original;
  for (int i = 0; i < 400; ++i) original += "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x83\x86\xE3\x82\xAD\xE3\x82\xB9\xE3\x83\x88 ";
  original += "\xEF\xBD\xB1\xEF\xBD\xB2 ASCII \xE2\x91\xA0\xE3\x88\xB1";
  char path[] = "/tmp/kiv_sjis_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  FILE* file = fdopen(fd, "wb");
  std::fwrite(original.data(), 1, original.size(), file);
  std::fclose(file);
  FILE* pipe = popen((std::string("iconv -f UTF-8 -t CP932 ") + path).c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string sjis;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0;) sjis.append(buffer, n);
  ASSERT_EQ(pclose(pipe), 0);
  std::remove(path);
  ASSERT_LT(sjis.size(), original.size());  // two bytes a character, not three
  EXPECT_EQ(ShiftJISToUTF8(sjis), original);
}

TEST(ShiftJIS, ThreadsConvertAtOnce) {
  std::vector<std::thread> threads;
  std::vector<int> good(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) good[t] += ShiftJISToUTF8("\x82\xA0\x93\xFA") == "\xE3\x81\x82\xE6\x97\xA5";
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(good[t], 200);
}

}  // namespace
}  // namespace kiv::string
