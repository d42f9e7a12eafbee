// The nm symbol-map parser: the line rules, the filters, and the errors of text and files.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "kernel/modules/symbol_map.h"

namespace kiv::kernel {
namespace {

// Feeds nm-style text and map files to the parser and checks either the symbols or the error it
// gives back. Parse successes from text go through one helper that compares the result, in order,
// with a table of expected rows, while failures and files are checked in the tests themselves. An
// error carries a code, a message and a status, and a parse that ends with no symbols counts as an
// error, not as an empty list.
struct Expected {
  const char* name;
  u32 address;
  u8 kind;
};

// The count is asserted before the loop, so indexing the result stays in range. A failed assertion
// leaves just this helper; the calling test goes on to its next call.
void ExpectSymbols(std::string_view text, const MapParseOptions& options, std::initializer_list<Expected> expected) {
  auto symbols = ParseNmMapString(text, options);
  ASSERT_TRUE(symbols.has_value()) << symbols.error().message;
  ASSERT_EQ(symbols->size(), expected.size());
  size_t i = 0;
  for (const Expected& e : expected) {
    const BinarySymbol& s = (*symbols)[i++];
    EXPECT_EQ(s.name, e.name);
    EXPECT_EQ(s.address, e.address) << e.name;
    EXPECT_EQ(s.kind, e.kind) << e.name;
    EXPECT_EQ(s.size, 0u);
  }
}

// Ten of the eighteen lines survive. The address is judged by value, not by digit count: sixteen
// digits with a zero upper half pass, while 182000000 does not fit in 32 bits and is dropped.
// Expected kinds are 0 for T and t, 1 for D, B and r, 2 for U, 3 for W.
TEST(SymbolMapTest, LineRules) {
  ExpectSymbols(
      "8200A000 T main\n"
      "8200a010 t  helper\r\n"
      " 82000000 T leading_space\n"
      "82000020\n"
      "82000030 T\n"
      "82000034 T   \n"
      "182000000 T nine_digits\n"
      "0000000082000040 D sixteen_digits\n"
      "zz000000 T no_digit\n"
      "abc T hex_letters\n"
      "82000050x T trailing_junk_in_address\n"
      "         U undefined_without_address\n"
      "\n"
      "82000060 U undefined\n"
      "82000070 B bss\n"
      "82000074 r rodata\n"
      "82000078 W weak\n"
      "8200007C T name with spaces",
      {},
      {{"main", 0x8200A000, 0},
       {"helper", 0x8200A010, 0},
       {"sixteen_digits", 0x82000040, 1},
       {"hex_letters", 0xABC, 0},
       {"trailing_junk_in_address", 0x82000050, 0},
       {"undefined", 0x82000060, 2},
       {"bss", 0x82000070, 1},
       {"rodata", 0x82000074, 1},
       {"weak", 0x82000078, 3},
       {"name with spaces", 0x8200007C, 0}});
}

TEST(SymbolMapTest, BiasAndFilters) {
  const char* text = "80000000 T kiv_main\n90000000 D kiv_data\nFFFFFFFF t other\n80000010 t kiv_helper\n";
  // The bias is added modulo 2^32, so FFFFFFFF + 0x10 becomes 0x0000000F.
  ExpectSymbols(text, {0x10, false, {}},
                {{"kiv_main", 0x80000010, 0}, {"kiv_data", 0x90000010, 1}, {"other", 0x0000000F, 0},
                 {"kiv_helper", 0x80000020, 0}});
  ExpectSymbols(text, {0, true, {}}, {{"kiv_main", 0x80000000, 0}, {"other", 0xFFFFFFFF, 0}, {"kiv_helper", 0x80000010, 0}});
  ExpectSymbols(text, {0, false, "kiv_"}, {{"kiv_main", 0x80000000, 0}, {"kiv_data", 0x90000000, 1}, {"kiv_helper", 0x80000010, 0}});
  ExpectSymbols(text, {0, true, "kiv_"}, {{"kiv_main", 0x80000000, 0}, {"kiv_helper", 0x80000010, 0}});
}

TEST(SymbolMapTest, NothingFoundIsAnError) {
  // The last text is a well-formed line that the filter removes, so filtering everything out gives
  // the same error as finding nothing.
  for (const char* text : {"", "\n\n", "garbage line\n", "80000000 D data\n"}) {
    auto symbols = ParseNmMapString(text, {0, true, {}});
    ASSERT_FALSE(symbols.has_value()) << text;
    EXPECT_EQ(symbols.error().code, 3);
    EXPECT_EQ(symbols.error().message, "no symbols found in the map");
    EXPECT_EQ(symbols.error().status, 12u);
  }
}

TEST(SymbolMapTest, Files) {
  const auto dir = std::filesystem::temp_directory_path() / ("kiv-symbol-map-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // parser opens the file.
  std::ofstream(dir / "good.map") << "82000000 T _start\n";
  std::ofstream(dir / "empty.map");

  auto good = ParseNmMap(dir / "good.map", {});
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ((*good)[0].name, "_start");

  auto missing = ParseNmMap(dir / "missing.map", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, 10);
  EXPECT_EQ(missing.error().message, "map file " + (dir / "missing.map").string() + " not found");
  EXPECT_EQ(missing.error().status, 1u);
  // Here a path component is a regular file, a different system error from a missing name, yet it
  // must also report code 10.
  auto under_file = ParseNmMap(dir / "good.map" / "x.map", {});
  ASSERT_FALSE(under_file.has_value());
  EXPECT_EQ(under_file.error().code, 10);

  auto empty = ParseNmMap(dir / "empty.map", {});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().code, 3);

  auto directory = ParseNmMap(dir, {});
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().code, 1);
  EXPECT_EQ(directory.error().message, "cannot read map file " + dir.string());
  EXPECT_EQ(directory.error().status, 13u);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kiv::kernel
