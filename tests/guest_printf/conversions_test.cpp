// What glibc cannot check: the console's own rules for the scanner, %p, the size letters, the
// string conversions over guest narrow, wide and counted strings, %n, the '0' flag with a
// precision, the precision caps, and the sign of -0.0 and negative NaNs.
#include <gtest/gtest.h>

#include <limits>

#include "printf_fixture.h"

namespace kiv::test {
namespace {

struct Row {
  std::string format;
  std::vector<u64> args;
  std::string expected;  // the text; the result is its length
};

void ExpectRows(GuestPrintf& guest, const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    const PrintResult result = guest.Sprintf(row.format, row.args);
    EXPECT_EQ(result.text, row.expected) << row.format;
    EXPECT_EQ(result.r3, static_cast<s64>(row.expected.size())) << row.format;
  }
}

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(GuestPrintfConversions, ScannerAndIntegerRules) {
  GuestPrintf guest;
  ExpectRows(guest, {
      {"", {}, ""},
      {"%5%|%%", {}, "%|%"},
      {"%-5d|", {42}, "42   |"},
      {"%05d", {static_cast<u64>(-42)}, "-0042"},
      {"%-05d|", {7}, "7    |"},
      {"%+d %+.0d|% d|%+ d", {0, 0, 5, 5}, "+0 +| 5|+5"},
      {"%#x %#x %#06x %#o %#.0o|%.0d|", {0, 255, 31, 8, 0, 0}, "0 0xff 0x001f 010 0||"},
      {"%p %#p %llp", {0x1234, 0x1234, 0xFFFFFFFF0000ABCDull}, "00001234 00001234 0000ABCD"},
      {"%hp", {0x12345678}, "12345678"},
      {"%05.2d|%08.3x", {3, 0xAB}, "00003|000000ab"},
      {"%hu %hd %hx", {0xFFFF, 0xFFFF, 0x12345}, "65535 -1 2345"},
      {"%lld %I64d %ld", {0x8000000000000000ull, static_cast<u64>(-2), 0x1FFFFFFFFull},
       "-9223372036854775808 -2 -1"},
      {"%I32d %Id %Lx %wd", {5, 6, 0xFF, 7}, "5 6 ff 7"},
      {"%I6d|%I3x", {1, 2}, "6d|3x"},  // I6 and I3 without their second digit: only the I goes
      {"%*d|%-*d|%*d", {static_cast<u64>(-6), 1, 6, 2, 3, 4}, "1     |2     |  4"},
      {"%.*d|%.*d", {static_cast<u64>(-1), 0, 3, 5}, "0|005"},
      {"%*5d", {9, 1}, "5d"},       // after '*' a digit is the type
      {"%5*d", {3, 1}, "  1"},      // a '*' after width digits replaces them
      {"%.*5d", {2, 1}, "5d"},      // and after a '*' precision too
      {"%.2.d", {}, ".d"},          // a second '.' is the type
      {"%.5d", {42}, "00042"},
      {"%F %D %U %hhd %zu %jd", {}, "F D U hd zu jd"},  // literal types, no argument taken
      {"a%qb", {}, "aqb"},
      {"%#.600o|", {1}, std::string(511, '0') + "1|"},  // integer digits stop at 512
      {"%.700d", {7}, std::string(511, '0') + "7"},
  });
}

TEST(GuestPrintfConversions, FloatingRules) {
  GuestPrintf guest;
  ExpectRows(guest, {
      {"%+08.2f", {Bits(-1.5)}, "-0001.50"},
      {"%#.0f %.0g %E", {Bits(2.0), Bits(123.0), Bits(0.5)}, "2. 1e+02 5.000000E-01"},
      // The sign bit decides: -0.0 and a negative NaN carry one sign, and zero padding follows it.
      {"%+f|% f|%010f|%+g", {Bits(-0.0), Bits(-0.0), Bits(-0.0), Bits(-kNaN)}, "-0.000000|-0.000000|-00.000000|-nan"},
      {"%+f|%f", {Bits(kNaN), Bits(-kInf)}, "+nan|-inf"},
      // The '0' flag pads infinities and NaNs with zeros as it does numbers.
      {"%08f|%-8f|%08E", {Bits(kInf), Bits(kNaN), Bits(-kInf)}, "00000inf|nan     |-0000INF"},
      // Hexadecimal floating: the stream ignores the precision.
      {"%a|%.2a|%A|%.10A", {Bits(1.5), Bits(1.5), Bits(-1.0), Bits(255.0)}, "0x1.8p+0|0x1.8p+0|-0X1P+0|0X1.FEP+7"},
      // The floating precision is capped at 512.
      {"%.600f", {Bits(0.25)}, "0.25" + std::string(510, '0')},
      {"%.0e %#.0e %G", {Bits(15.0), Bits(15.0), Bits(1e-10)}, "2e+01 2.e+01 1E-10"},
  });
}

TEST(GuestPrintfConversions, FloatsComeFromTheGeneralRegisterSlots) {
  GuestPrintf guest;
  guest.call.context().f[1] = 99.0;  // a floating register the engine must not read
  const PrintResult result = guest.Sprintf("%f", {Bits(3.25)});
  EXPECT_EQ(result.text, "3.250000");
}

TEST(GuestPrintfConversions, NarrowStringsCharactersAndNull) {
  GuestPrintf guest;
  const u32 hello = guest.Str("hello");
  const u32 wide = guest.WStr(u"w\u00E9de");
  const u32 big = guest.WStr(u"A\u0100");
  ExpectRows(guest, {
      {"[%s][%8s][%-8s][%.3s][%08s]", {hello, hello, hello, hello, hello}, "[hello][   hello][hello   ][hel][000hello]"},
      {"[%s][%.3s][%.0s][%8s][%.8s]", {0, 0, 0, 0, 0}, "[(null)][(nu][][  (null)][(null)]"},
      {"[%.*s][%.*s]", {static_cast<u64>(-1), hello, 2, hello}, "[hello][he]"},
      {"[%S][%ls][%ws][%hs]", {wide, wide, wide, hello}, "[w\xE9" "de][w\xE9" "de][w\xE9" "de][hello]"},
      {"[%c][%3c][%-3c][%.0c][%lc][%C][%hc]", {'a', 'b', 'c', 'd', 0xE9, 0x41, 0x142}, "[a][  b][c  ][d][\xE9][A][B]"},
  });
  // A 16-bit character above 0xFF cannot go into narrow text.
  EXPECT_EQ(guest.Sprintf("x%S", {big}).r3, -1);
  EXPECT_EQ(guest.Sprintf("x%lc", {0x100}).r3, -1);
  EXPECT_EQ(guest.Sprintf("x%wc", {0x141}).r3, -1);
}

TEST(GuestPrintfConversions, CountedStrings) {
  GuestPrintf guest;
  const u32 ansi = guest.Str("counted text");
  const u32 wide = guest.WStr(u"wide\u00FF");
  ExpectRows(guest, {
      {"[%Z][%.2Z][%10Z]", {guest.Counted(7, ansi), guest.Counted(7, ansi), guest.Counted(3, ansi)},
       "[counted][counted][       cou]"},
      {"[%wZ][%lZ]", {guest.Counted(7, wide), guest.Counted(4, ansi)}, "[wid][coun]"},
      {"[%wZ]", {guest.Counted(10, wide)}, "[wide\xFF]"},
      {"[%Z][%.1Z][%Z]", {0, 0, guest.Counted(5, 0)}, "[(null)][(null)][(null)]"},
      {"[%Z][%wZ]", {guest.Counted(0x8001, ansi), guest.Counted(0xFFFE, wide)}, "[][]"},
  });
}

TEST(GuestPrintfConversions, CountStores) {
  GuestPrintf guest;
  const u32 word = guest.Take(4, 4), half = guest.Take(2, 2);
  guest.call.Store<u32>(word, 0xFFFFFFFF);
  guest.call.Store<u16>(half, 0xFFFF);
  PrintResult result = guest.Sprintf("abc%n%nd|%hn", {word, word, half});
  EXPECT_EQ(result.text, "abcd|");
  EXPECT_EQ(guest.call.Load<u32>(word), 3u);
  EXPECT_EQ(guest.call.Load<u16>(half), 5u);
  result = guest.Sprintf("four%n", {word});
  EXPECT_EQ(result.r3, 4);
  EXPECT_EQ(guest.call.Load<u32>(word), 4u);
}

TEST(GuestPrintfConversions, MalformedFormatsFail) {
  GuestPrintf guest;
  for (const char* format : {"abc%", "%-5", "%.", "%l", "%I64", "%*", "%.*", "%#0 +", "x%5.3l"}) {
    const PrintResult result = guest.Sprintf(format, {1, 2});
    EXPECT_EQ(result.r3, -1) << format;
    EXPECT_EQ(result.text, "") << format;  // only the terminator is stored
  }
}

TEST(GuestPrintfConversions, NineVariadicArgumentsReachTheStackSlots) {
  GuestPrintf guest;
  const PrintResult result = guest.Sprintf("%d %d %d %d %d %d %d %d %d", {1, 2, 3, 4, 5, 6, 7, 8, 9});
  EXPECT_EQ(result.text, "1 2 3 4 5 6 7 8 9");
  // Arguments 7 to 9 came from the low words of the slots at r1 + 0x54, + 0x5C and + 0x64.
  const u32 sp = guest.call.stack_pointer();
  EXPECT_EQ(guest.call.Load<u32>(sp + 0x54), 7u);
  EXPECT_EQ(guest.call.Load<u32>(sp + 0x64), 9u);
  guest.call.Store<u32>(sp + 0x5C, 0x12345678);  // the high word of the slot is ignored
  guest.call.Store<u32>(sp + 0x58, 0xDEADBEEF);
  guest.call.Store<u32>(sp + 0x5C, 80);
  guest.call.context().r3 = guest.buffer();
  guest.call.context().r4 = guest.Str("%d %d %d %d %d %d %d %d %d");
  guest.call.Invoke(&KIV_IMP(sprintf));
  EXPECT_EQ(guest.ReadTerminated(), "1 2 3 4 5 6 7 80 9");
  // %lld from a stack slot reads the whole doubleword.
  EXPECT_EQ(guest.Sprintf("%d%d%d%d%d%d|%llx", {0, 0, 0, 0, 0, 0, 0x1122334455667788}).text, "000000|1122334455667788");
}

}  // namespace
}  // namespace kiv::test
